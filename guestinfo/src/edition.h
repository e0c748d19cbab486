// The edition probe of the platform's core library: 1 on the cloud
// edition, where no host stands at the far end of the channel.
#pragma once

extern "C" int YLIBCIsTESK(void);
