// The two desktop calls of the support tool on the session bus (sd-bus): a notification
// (org.freedesktop.Notifications) and showing a file in the file manager
// (org.freedesktop.FileManager1.ShowItems). Each is a bounded call; false when no session
// bus answers.
#pragma once
#include <string>

namespace vldiag {

bool NotifyDesktop(const std::string& summary, const std::string& body);
bool ShowInFileManager(const std::string& path);
// "file://" and the path with every byte outside the unreserved set and '/' as %XX.
std::string FileUri(const std::string& path);

}  // namespace vldiag
