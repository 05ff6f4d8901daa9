// Command-line frame shared by every controller program: the table of
// predefined controller addresses, the argument-error helpers, the options
// -h, -v and -c, and the number parsers used for option arguments.
#ifndef KAVRO4_TOOLS_CMDLINE_H
#define KAVRO4_TOOLS_CMDLINE_H

#include <cstdint>
#include <string>
#include <vector>

namespace kavro4 {
class Kavro4Connection;
}

// Predefined controller addresses, selectable by index with option -c.
// Filled before main runs and never changed afterwards.
extern const std::vector<std::string> CtrlAddr;

// "### -<opt>: error in argument", then exit status 1.
[[noreturn]] void arg_error(char opt);

// "### -<opt>: argument not in range (<lo>..<hi>)", then exit status 1.
[[noreturn]] void arg_range(char opt, int lo, int hi);

// Turns the index argument of -c into a copy of its CtrlAddr entry. An
// argument that is no number ends the program through arg_error; an index
// beyond the table lists the table and ends the program through arg_range.
std::string arg_index_to_ctrladdr(const char* arg);

// Outcome of reading a number from an option argument.
enum class NumParse { Ok, NoNumber, OutOfRange };

// Reads an unsigned number the way the C library's "%u" (base 10) or "%x"
// (base 16) conversions do: leading white space and a sign are accepted,
// characters after the number are ignored, and a negative number wraps around
// to a large unsigned value. Unlike those conversions, a number whose
// magnitude does not fit in 32 bits is reported as OutOfRange instead of
// wrapping silently. *value is written only when the result is Ok.
NumParse parse_uint32(const char* text, int base, std::uint32_t* value);

// Reads a signed decimal number the way "%d" does (leading white space and a
// sign accepted, trailing characters ignored); a number outside the range of
// int is reported as OutOfRange. *value is written only when the result is Ok.
NumParse parse_int(const char* text, int* value);

// Handles the options that every program takes:
//  -h prints the usage text (through `usage`) and ends with status 0;
//  -v prints "Version " and `version_id` in hexadecimal and ends with status 0;
//  -c stores its argument, or the CtrlAddr entry it selects, in `address`.
// Returns false for any other option letter, which the caller handles.
bool handle_common_option(int opt, const char* arg, std::string& address, void (*usage)(),
                          int version_id);

// Ends the program for an option that getopt did not accept (getopt has
// already complained on standard error): exit status 1.
[[noreturn]] void option_not_accepted();

// Prints the CtrlAddr entries for a usage text, one per line, each behind
// `indent` blanks.
void print_ctrladdr_list(int indent);

// Ends the program with `message` and status 1 when no address was given.
void require_address(const std::string& address, const char* message);

// Ends the program with the connection-failure line and status 1 when the
// controller at `address` could not be reached.
void require_connected(bool connected, const std::string& address);

// Connects to the controller at `address`, with standard output as the
// connection's message stream. Ends the program with status 1 when no
// address was given (after `missing_address_message`) or when the controller
// cannot be reached. The connection lives until the process ends.
kavro4::Kavro4Connection& connect_controller(const std::string& address,
                                             const char* missing_address_message);

// Prints "###Error in <operation>" and a newline, and ends with status 1.
[[noreturn]] void operation_failed(const char* operation);

#endif
