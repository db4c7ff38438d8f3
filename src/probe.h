// Asks Windows whether this process runs under WOW64.
#ifndef QUORBIT_PROBE_H
#define QUORBIT_PROBE_H

// 1 under WOW64 (so a 32-bit build is on 64-bit Windows); 0 otherwise or when it cannot be asked.
short wow64_probe();

#endif
