// The command line: switches, the parameter limit and the exit status.
#ifndef QUORBIT_MAIN_H
#define QUORBIT_MAIN_H

const short max_parameters = 10;

const int status_64_bit = 0;
const int status_not_64_bit = 1;

#endif
