#pragma once
// What every console program of the project does first: its arguments as UTF-8 and standard
// streams that pass bytes through unchanged.

#include <string>
#include <vector>

namespace velon {

// The arguments after the program name. On Windows they come from the wide command line, since
// the narrow argv is in the ANSI code page.
std::vector<std::string> programArguments(int argc, char** argv);

// On Windows: standard output and error without line-feed translation, and the console showing
// UTF-8. Nothing elsewhere.
void prepareStandardStreams();

}  // namespace velon
