// The help text and the pager that shows it.
#ifndef QUORBIT_HELP_H
#define QUORBIT_HELP_H

const int help_line_count = 40;

// The one-line pointer to the help, with its own line feed; also the first entry of help_lines.
extern const char usage_hint[];

// usage_hint, then help lines 0 to help_line_count - 1; read help line i as help_lines[1 + i].
extern const char* const help_lines[1 + help_line_count];

inline const char* help_line(int line_index)
{
    return help_lines[1 + line_index];
}

// Pages the help in the console window; ends the process with status 0 when the user closes it.
[[noreturn]] void help_show(short title_colour, short body_colour_a, short body_colour_b);

#endif
