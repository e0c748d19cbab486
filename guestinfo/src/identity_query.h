// The identity queries' common road: ask the host, copy its text answer.
#pragma once

// Asks the host `command` and copies the text of its answer into buf (which
// must be usable). False when no answer came or the answer was empty: the
// bridge's error response carries no data, and an empty identity is none;
// nor is one with control characters.
// The host's result code is not looked at: its text is the answer.
bool AskHostIdentity(int command, char *buf, int size);
