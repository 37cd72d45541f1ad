#include "app/run.h"

#include "platform/platform.h"
#include "walk/walk.h"

std::string TargetPath;
bool BadArgument = false;
int32_t ModifiedCount = 0;
bool ConvertEcho = true;

void ReadArguments(const std::vector<std::string>& arguments) {
  TargetPath.clear();
  ConvertEcho = true;
  BadArgument = false;
  ModifiedCount = 0;
  for (const std::string& argument : arguments) {
    if (platform::IsSameOption(argument, "-s"))
      ConvertEcho = false;
    else if (platform::IsFile(argument) || platform::IsDirectory(argument))
      TargetPath = argument;
    else
      BadArgument = true;
  }
}

void Run() {
  platform::WriteLine("Larkspan version 1.1 Copyright (c) 2026 the Larkspan authors");
  platform::WriteLine("");
  ReadArguments(platform::Arguments());
  if (TargetPath.empty() || BadArgument) {
    platform::WriteLine("Usage: Larkmend [option] {FileName or Directory}");
    platform::WriteLine(" -s          Ignore Echo shortcut(<?=)");
    return;
  }
  ProcessPath(TargetPath, ModifiedCount, ConvertEcho);
  if (ModifiedCount == 0) platform::WriteLine("No files have been modified.");
}
