// Forced into the product's sources in the fuzz build: printf format checking for the two output channels.
// With it, -Wformat-nonliteral rejects any call whose format is not a literal, so that text from
// outside (an argument, a help line, a prompt) can only ever be an argument to "%s".
#ifndef QUORBIT_FORMAT_CHECK_H
#define QUORBIT_FORMAT_CHECK_H

namespace sys {
void print(const char* format, ...) __attribute__((format(printf, 1, 2)));
}
void console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
