/*
 * Program entry that hands control straight to the command daemon's start-up and endless loop.
 */
#include "tessard.h"

int main() { return TessardMain(); }
