#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "sinks/options.h"
#include "walk/walk.h"

// What the arguments ask for besides a conversion.
enum class Request { Convert, Help, Version };

// What the command line asks for, as one value.
struct CommandLine {
  Options Settings;  // what the options chose
  Request Requested = Request::Convert;
  // The file or folder to convert: the last existing one given.
  std::string TargetPath;
  // An argument was neither an option nor a path, or options do not go
  // together.
  bool BadArgument = false;
  // The paths of the run in order: TargetPath alone, or with "--" and
  // "--files-from" every path given.
  std::vector<GivenPath> Paths;
  // Whether "--" or "--files-from" made the run one over a list of paths,
  // which may be empty.
  bool PathList = false;
  // What is wrong with each bad argument, naming it, in order.
  std::vector<std::string> BadArgumentTexts;
  // Whether an argument of the tool's own (one starting with "--") was
  // given: then every path given counts, and a bad argument ends the run
  // with status 1.
  bool OwnArguments = false;
  // Without one, the paths given before the last, which the run leaves out.
  std::vector<std::string> LeftOutPaths;
};

// Reads the arguments: each option of the table sets its part of the
// value's Settings, an existing file or directory becomes TargetPath (the
// last one wins), every argument after "--" and every path of a
// "--files-from" list joins Paths (with an argument of the tool's own,
// every path given does), and anything else, a malformed option value or
// options that do not go together included, sets BadArgument. Raises
// EInOutError when a list cannot be read.
CommandLine ReadArguments(const std::vector<std::string>& arguments);

// The whole run in files: banner, arguments, usage or the walk, summary
// line. Returns the exit status.
int Run(platform::FileSystem& files);
