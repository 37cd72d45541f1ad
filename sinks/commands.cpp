// The commands a run gives the user to type next: the same command again
// to finish, and the restore that undoes a conversion.

#include <algorithm>

#include "sinks/sinks.h"
#include "platform/platform.h"

namespace {

// An argument as a shell takes it back: quoted unless it is plain.
std::string Quoted(const std::string& argument) {
  // A backslash is a separator to Windows' shells, an escape to others.
  const bool plain = !argument.empty() && std::all_of(argument.begin(), argument.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./=,:+@%").find(c) != std::string_view::npos ||
           (c == '\\' && platform::kSeparator == '\\');
  });
  if (plain) return argument;
  if (platform::kSeparator == '\\') return "\"" + argument + "\"";
  std::string quoted = "'";
  for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string SameCommand(const GivenCommand& command) {
  std::string same = "larkspan";
  for (const std::string& argument : command.Arguments) same += ' ' + Quoted(argument);
  return same;
}

std::string UndoCommand(const GivenCommand& command) {
  std::string undo = "larkspan --restore";
  bool paths = false;
  for (const std::string& argument : command.Arguments) {
    const bool option = !paths && argument.size() > 1 && argument[0] == '-' && !platform::IsFile(argument) &&
                        !platform::IsDirectory(argument);
    paths |= argument == "--";
    if (option && (argument.starts_with("--jobs=") || argument == "--no-backup")) continue;
    // Without an option of the tool's own only the last path was taken.
    if (!option && !paths && !command.EveryPath && argument != command.LastPath) continue;
    undo += ' ';
    undo += Quoted(argument);
  }
  return undo;
}

std::vector<std::string> StoppedNotes(const GivenCommand& command, std::string_view done, int32_t count) {
  const std::string scripts =
      count == 0 ? "no script was" : std::to_string(count) + (count == 1 ? " script was" : " scripts were");
  return {"Stopped: " + scripts + " " + std::string(done) + (count == 0 ? "." : ", the others not yet."),
          "To finish, run the same command again: " + SameCommand(command)};
}
