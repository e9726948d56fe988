/*
 * Prints the message to stderr under the tool's name, then exits.
 */
#include "output_file.h"

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "mpeg2requant: %s\n", message.c_str());
    std::exit(1);
}
