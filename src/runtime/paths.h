#pragma once

#include <string>
#include <string_view>

namespace quorvel::config {

// The product's folder name; a development copy of the agent keeps its files apart.
inline constexpr std::string_view kProductFolder = "Quorvel";

// The per-user data folder: LOCALAPPDATA, else the user's cache folder, else the
// temporary folder, joined with `folder`. Every call works the path out afresh and
// creates the folder (owner-only) when it is missing; a failure to create it shows
// later, where a file in it is opened.
std::string DataDir(std::string_view folder = kProductFolder);
std::string StateFile(std::string_view folder = kProductFolder);  // agent-state.json
std::string DBFile(std::string_view folder = kProductFolder);     // agent.db
std::string LogFile(std::string_view folder = kProductFolder);    // agent.log

}  // namespace quorvel::config
