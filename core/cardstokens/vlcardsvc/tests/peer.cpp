// A second process for the engine's process tests, run as another uid: it tries the
// engine's named objects.
//   stop             opens the global stop event to set it: "hr <HRESULT>"
//   mutex <name>     creates a named mutex and keeps it: "hr ..."
//   event <name>     creates a named event (others may wait) and keeps it: "hr ..."
//   set <name>       opens a named event to set it: "hr ..."
#include <memory>
#include <vector>

#include "cardstokens/vlcardsvc/src/process.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/text.h"
#include "vltest/peerline.h"

int main() {
  std::vector<std::unique_ptr<vl::Waitable>> kept;
  vltest::peer::Serve([&](const std::string& cmd, std::istringstream& args) {
    std::string name;
    args >> name;
    HRESULT hr = S_OK;
    if (cmd == "stop") {
      auto ev = vl::NamedEvent::Open(vlcardsvc::kStopEventName, vl::NamedAccess::Modify);
      hr = ev && ev->Set() ? S_OK : HRESULT_FROM_WIN32(GetLastError());
    } else if (cmd == "mutex") {
      auto m = vl::NamedMutex::Create(vl::W(name), true);
      hr = m ? S_OK : HRESULT_FROM_WIN32(GetLastError());
      kept.push_back(std::move(m));
    } else if (cmd == "event") {
      auto e = vl::NamedEvent::Create(vl::W(name), true, false, vl::ObjectAccess::OthersMayWait);
      hr = e ? S_OK : HRESULT_FROM_WIN32(GetLastError());
      kept.push_back(std::move(e));
    } else if (cmd == "set") {
      auto e = vl::NamedEvent::Open(vl::W(name), vl::NamedAccess::Modify);
      hr = e && e->Set() ? S_OK : HRESULT_FROM_WIN32(GetLastError());
    } else {
      hr = E_INVALIDARG;
    }
    vltest::peer::Say("hr " + vltest::peer::Hr(hr));
  });
  return 0;
}
