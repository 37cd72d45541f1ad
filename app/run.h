#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The run-wide values.
extern std::string TargetPath;  // the file or directory to convert
extern bool BadArgument;        // an argument was neither the option nor a path
extern int32_t ModifiedCount;   // files rewritten in this run
extern bool ConvertEcho;        // rewrite "<?=" too; cleared by "-s"

// Sets the run-wide values from the arguments: "-s" clears ConvertEcho, an
// existing file or directory becomes TargetPath (the last one wins), and
// anything else sets BadArgument.
void ReadArguments(const std::vector<std::string>& arguments);

// The whole run: banner, arguments, usage or the walk, summary line.
void Run();
