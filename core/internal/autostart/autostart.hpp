// Start at login: a per-user launchd agent, a property list in the user's
// LaunchAgents folder named after the entry's identifier. "On" means that
// file exists with exactly the text Enable writes; nothing else is stored.
//
// No lock: each call is a short sequence of file operations, and two writers
// at once each publish a complete file by rename (the last one wins).
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace qor::autostart {

struct Entry {
  // The agent's label and its file name (ID + ".plist").
  std::string ID;
  // The application's display name: required and checked, written nowhere.
  std::string Name;
  // The command line: the program's path first, then its arguments.
  std::vector<std::string> Exec;
  // Replaces the user's LaunchAgents folder when set.
  std::string Dir;
};

// Each operation checks the entry first and touches no file when it is bad.

// Whether the agent file holds exactly this entry's property list. A missing
// file is false without an error; other content (an older text, another
// command line, a hand edit) is false too.
Result<bool> Enabled(Entry entry);
// Writes the agent file atomically (mode 0644), making its folder (0755).
Status Enable(Entry entry);
// Removes the agent file; a missing one is no error.
Status Disable(Entry entry);

}  // namespace qor::autostart
