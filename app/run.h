#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "convert/options.h"

// What the arguments ask for besides a conversion.
enum class Request { Convert, Help, Version };

// The run-wide values.
extern std::string TargetPath;  // the file or directory to convert
extern bool BadArgument;        // an argument was neither an option nor a path
extern int32_t ModifiedCount;   // files rewritten in this run (with --check: to rewrite)
extern Options Settings;        // what the options chose
extern bool& ConvertEcho;       // Settings.ConvertEcho: rewrite "<?=" too; cleared by "-s"
extern Request Requested;

// Sets the run-wide values from the arguments: each option sets its part
// of Settings, an existing file or directory becomes TargetPath (the last
// one wins), and anything else, a malformed "--ext=" list included, sets
// BadArgument.
void ReadArguments(const std::vector<std::string>& arguments);

// The whole run: banner, arguments, usage or the walk, summary line.
// Returns the exit status.
int Run();
