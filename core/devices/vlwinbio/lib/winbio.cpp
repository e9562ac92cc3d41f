// libvlwinbio.so: the WinBio client interface over libfprint 2.
//
// One worker thread owns GLib's default GMainContext and the FpContext, and runs
// every libfprint call there through the asynchronous API; callers wait for the result.
// Each session has a GCancellable that WinBioCancel and WinBioCloseSession cancel.
//
// Units are the FpDevices of the context, numbered from 1 in enumeration order and
// opened when the worker starts. The unit's instance id is
// "usb\vid_0000&pid_0000\<driver>_<device id>" (libfprint does not expose the USB ids).
// Private pools (pool 2) admit a unit only when its registry stand-in key
// SYSTEM\CurrentControlSet\Enum\<instance id>\Device Parameters\WinBio\Configurations
// has a numbered configuration whose DatabaseId is the session's database, and only when
// the device keeps prints and identifies (storage + identify); a raw session
// (WINBIO_FLAG_RAW, capture only) admits any unit when a global configuration names the
// database. Identities of a private pool are template GUIDs; the pool's records live in
// the database file of pooldb.h.
//
// Capture samples are handed to the callback, which owns them and frees them with
// WinBioFree. Lock contention is not waited for: a unit locked by another session gives
// WINBIO_E_DEVICE_BUSY. WinBioControlUnit requires the caller's lock on the unit.
//
// The virtual test devices of libfprint (FP_VIRTUAL_IMAGE, FP_VIRTUAL_DEVICE,
// FP_VIRTUAL_DEVICE_STORAGE) are let through only in a private root and only for a
// socket in a folder of this uid with mode 0700; otherwise the variable is removed before
// the FpContext exists, and the refusal is traced.
#include <fprint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "pooldb.h"
#include "vlcommon/trace.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vlwinbio/winbio.h"

using namespace vlwinbio;

namespace {

// Each subkey is named by a database GUID and is listed by WinBioEnumDatabases; a subkey name that
// does not parse as a GUID is skipped there.
constexpr const char16_t* kDatabasesKey = u"SYSTEM\\CurrentControlSet\\services\\WbioSrvc\\Databases";
// These variables make libfprint create its virtual test devices. CheckVirtualDevices tests each
// one with SocketFolderIsOurs and unsets any it refuses before fp_context_new runs.
constexpr const char* kVirtualVars[] = {"FP_VIRTUAL_IMAGE", "FP_VIRTUAL_DEVICE", "FP_VIRTUAL_DEVICE_STORAGE"};

// One enumerated libfprint device. Entries are pushed only by Main before the constructor returns
// and are never added or removed afterwards, so pointers from FindUnit stay valid for the process.
struct Unit {
  // This is the position in the device list counted from 1, so the first device is unit 1. The
  // value 0 makes SessionUnit pick the session's first unit.
  WINBIO_UNIT_ID id = 0;
  FpDevice* dev = nullptr;
  std::u16string instanceId;
  // False when fp_device_open_sync failed. Such a unit is still listed by
  // WinBioEnumBiometricUnits, but WinBioOpenSession and SessionUnit reject it.
  bool open = false;
  // Only such units can join a non-raw private session, and only they report the matching and
  // database capabilities.
  bool storage = false;   // keeps prints and identifies
  // Handle of the session that took WinBioLockUnit, or 0 when free. It is read and written under
  // Engine::m and cleared by WinBioCloseSession.
  WINBIO_SESSION_HANDLE lockedBy = 0;
};

// Progress of one enrollment, fed by libfprint's callbacks on the worker.
struct EnrollEvent {
  // True only for the event pushed by EnrollDone. StopEnrollment waits for it, and
  // WinBioEnrollCapture marks the session finished when it takes it.
  bool done = false;
  // WINBIO_I_MORE_DATA for an intermediate stage, S_OK for a completed enrollment, or an error
  // mapped by HrOfError.
  HRESULT hr = S_OK;
  // Set only for retry errors; WinBioEnrollCapture passes it back through RejectDetail.
  WINBIO_REJECT_DETAIL reject = 0;
};

// State of one open session, held through shared_ptr by the session map and by jobs on the worker.
// A callback that finishes after WinBioCloseSession erased the handle still holds a live object.
struct Session {
  WINBIO_SESSION_HANDLE handle = 0;
  // WINBIO_POOL_SYSTEM or WINBIO_POOL_PRIVATE. Only private sessions enroll, identify, delete
  // templates and use the payload controls.
  WINBIO_POOL_TYPE pool = 0;
  // Unit ids admitted at open, in the order given. The front entry is the unit used when a call
  // passes unit 0.
  std::vector<WINBIO_UNIT_ID> units;
  // Stays GUID_NULL in a system session. In a private session it selects the pool file read and
  // written by LoadPoolDb and SavePoolDb.
  GUID database{};
  // One cancellable is shared by the captures, the enrollment and identify of the session. Once
  // cancelled it stays cancelled until ResetCancellable swaps in a new one at the start of the
  // next such operation.
  GCancellable* cancel = nullptr;
  // enrollment
  bool enrolling = false;
  // started is set by the first WinBioEnrollCapture, which posts fp_device_enroll; finished is set
  // when the done event is taken. A device enrollment is running exactly while started is true and
  // finished is false.
  bool started = false;
  bool finished = false;
  // Chosen by WinBioEnrollBegin; the sub-factor is also passed to libfprint as the FpFinger of the
  // template.
  WINBIO_UNIT_ID enrollUnit = 0;
  UCHAR enrollSub = 0;
  // Print delivered by EnrollDone. It holds one reference until ReleaseEnrollment drops it.
  FpPrint* enrolled = nullptr;
  // Filled on the worker by EnrollProgress and EnrollDone and drained one event per
  // WinBioEnrollCapture call, always under Engine::m.
  std::deque<EnrollEvent> events;
  // Signalled for each new enrollment event and for each capture that ends; every wait on it uses
  // Engine::m.
  std::condition_variable eventCv;
  // Identity of the latest committed template. ControlWrite ties the written user to the records
  // with this identity that still have no user.
  std::optional<WINBIO_IDENTITY> lastCommitted;
  // WinBioCloseSession waits until this count is back to 0 before it erases the session.
  int captures = 0;  // captures whose callback has not returned yet
};

// A null error, or any domain or code not listed, gives E_FAIL. reject is written only for
// FP_DEVICE_RETRY: FP_DEVICE_RETRY_TOO_SHORT gives WINBIO_FP_TOO_SHORT, any other retry code gives
// WINBIO_FP_POOR_QUALITY, and both return WINBIO_E_BAD_CAPTURE.
HRESULT HrOfError(const GError* e, WINBIO_REJECT_DETAIL* reject = nullptr) {
  if (!e) return E_FAIL;
  if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) return WINBIO_E_CANCELED;
  if (e->domain == FP_DEVICE_RETRY) {
    if (reject) *reject = e->code == FP_DEVICE_RETRY_TOO_SHORT ? WINBIO_FP_TOO_SHORT : WINBIO_FP_POOR_QUALITY;
    return WINBIO_E_BAD_CAPTURE;
  }
  if (e->domain == FP_DEVICE_ERROR) {
    switch (e->code) {
      case FP_DEVICE_ERROR_BUSY: return WINBIO_E_DEVICE_BUSY;
      case FP_DEVICE_ERROR_NOT_OPEN:
      case FP_DEVICE_ERROR_ALREADY_OPEN: return WINBIO_E_INVALID_DEVICE_STATE;
      case FP_DEVICE_ERROR_NOT_SUPPORTED: return E_NOTIMPL;
      case FP_DEVICE_ERROR_DATA_NOT_FOUND: return WINBIO_E_UNKNOWN_ID;
      case FP_DEVICE_ERROR_DATA_DUPLICATE: return WINBIO_E_DUPLICATE_ENROLLMENT;
      case FP_DEVICE_ERROR_REMOVED: return WINBIO_E_INVALID_UNIT;
      default: break;
    }
  }
  return E_FAIL;
}

// Copies at most WINBIO_TEXT_CHARS - 1 units and always writes a terminator. A longer string is
// cut, so a string of exactly WINBIO_TEXT_CHARS units loses its last unit.
void CopyText(WCHAR (&out)[WINBIO_TEXT_CHARS], std::u16string_view s) {
  size_t n = std::min(s.size(), WINBIO_TEXT_CHARS - 1);
  std::memcpy(out, s.data(), n * sizeof(WCHAR));
  out[n] = 0;
}

// Drops the first and last character of the GUID text. The registry DatabaseId values are compared
// against this shorter form.
std::u16string Unbraced(const GUID& g) {
  std::u16string s = vl::GuidToWString(g);
  return s.substr(1, s.size() - 2);
}

// Whether a configuration below the key at path (numbered ones only, when asked) names
// `database` as its DatabaseId.
bool ConfigurationNames(const std::u16string& path, const GUID& database, bool numberedOnly) {
  vl::RegKey key;
  // A key that is missing or cannot be opened counts as no configuration, so the unit or database
  // is not admitted.
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_READ, key) != ERROR_SUCCESS) return false;
  const std::u16string want = Unbraced(database);
  std::u16string name;
  // Subkeys are walked by index until EnumKey fails, and the first match ends the search.
  for (DWORD i = 0; key.EnumKey(i, name) == ERROR_SUCCESS; ++i) {
    // With numberedOnly set, only names made entirely of decimal digits count. For example "0" and
    // "12" are checked, while "Default" and an empty name are skipped.
    if (numberedOnly && (name.empty() || name.find_first_not_of(u"0123456789") != std::u16string::npos)) continue;
    vl::RegKey sub;
    std::u16string id;
    // Subkeys that cannot be opened or have no DatabaseId string are skipped. The comparison
    // ignores case, so upper- and lower-case GUID text both match.
    if (key.OpenSubKey(name, vl::KEY_READ, sub) == ERROR_SUCCESS && sub.QueryString(u"DatabaseId", id) == ERROR_SUCCESS &&
        vl::CompareNoCase(id, want) == 0)
      return true;
  }
  return false;
}

// Whether the unit's registry key names `database` in one of its numbered configurations.
bool UnitHasConfiguration(const std::u16string& instanceId, const GUID& database) {
  return ConfigurationNames(u"SYSTEM\\CurrentControlSet\\Enum\\" + instanceId + u"\\Device Parameters\\WinBio\\Configurations",
                            database, true);
}

// Whether a global configuration (the capture-only databases) names `database`.
bool GlobalConfigurationNames(const GUID& database) {
  // Unlike the per-unit check, any subkey name is considered here, numbered or not.
  return ConfigurationNames(
      u"SYSTEM\\CurrentControlSet\\services\\WbioSrvc\\Service Providers\\Fingerprint\\Global Configurations", database,
      false);
}

// Whether a virtual-device socket path may be used: a private root, and a folder of this
// uid that no one else may enter.
bool SocketFolderIsOurs(const char* socket, std::string& why) {
  // This check comes first, so outside a private root the path is never examined.
  if (!vl::paths::IsPrivateRoot()) {
    why = "not a private root";
    return false;
  }
  std::string path = socket;
  // The folder is everything before the last slash of the socket path.
  size_t slash = path.rfind('/');
  // Empty and relative values are refused. A path such as "/sock" has its slash at 0 and is
  // checked against "/".
  if (path.empty() || path[0] != '/' || slash == std::string::npos) {
    why = "not an absolute path";
    return false;
  }
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  // lstat does not follow a symbolic link, so a link to a folder fails S_ISDIR and is refused.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = "no folder";
    return false;
  }
  // The owner must be the effective uid of this process.
  if (st.st_uid != geteuid()) {
    why = "folder of another user";
    return false;
  }
  // The permission bits plus setuid, setgid and sticky are compared as a whole. Any difference is
  // refused, for example 0750 or 01700.
  if ((st.st_mode & 07777) != 0700) {
    why = "folder mode is not 0700";
    return false;
  }
  return true;
}

// Process-wide owner of the worker thread, the GLib context, the FpContext and the unit and
// session tables. The free functions below use its public fields and take m before touching lock
// owners, sessions or enrollment state.
class Engine {
 public:
  // The first call creates the engine and blocks until the worker has opened every device. The
  // engine is never deleted, so the detached worker never outlives it.
  static Engine& Get() {
    static Engine* engine = new Engine();  // lives as long as the process
    return *engine;
  }

  // Runs fn on the worker and waits for it to call done(hr).
  HRESULT Run(std::function<void(std::function<void(HRESULT)>)> fn) {
    // The promise is shared so that a completion running after fn returns can still reach it. done
    // must be called exactly once: with no call the caller waits forever, and a second set_value
    // throws.
    auto promise = std::make_shared<std::promise<HRESULT>>();
    std::future<HRESULT> f = promise->get_future();
    Post([fn = std::move(fn), promise]() mutable {
      fn([promise](HRESULT hr) { promise->set_value(hr); });
    });
    // Blocks the calling thread until done runs. For the asynchronous libfprint calls used here,
    // that happens in a later callback on the worker.
    return f.get();
  }
  // Runs fn on the worker without waiting.
  void Post(std::function<void()> fn) {
    // Heap copy handed to GLib. RunJob takes ownership and deletes it after running, and the null
    // destroy notify leaves that to RunJob alone.
    auto* job = new std::function<void()>(std::move(fn));
    // The worker holds ctx_, so a call from a client thread queues the job, and it runs later on
    // the worker.
    g_main_context_invoke_full(ctx_, G_PRIORITY_DEFAULT, &Engine::RunJob, job, nullptr);
  }

  // Also held for each session's enrollment flags, event queue, enrolled print and capture count;
  // every eventCv wait uses it.
  std::mutex m;  // guards units_' lock owners and sessions_
  // Filled only by Main before ready is set, and read without m afterwards.
  std::vector<Unit> units;
  // The shared_ptr values let a session that was looked up stay alive after its entry is erased.
  std::map<WINBIO_SESSION_HANDLE, std::shared_ptr<Session>> sessions;
  // Handles start at 1 and only grow, so 0 never names a session.
  WINBIO_SESSION_HANDLE nextHandle = 1;

  // Takes no lock, because units does not change after startup. Returns null for an unknown id.
  Unit* FindUnit(WINBIO_UNIT_ID id) {
    for (Unit& u : units)
      if (u.id == id) return &u;
    return nullptr;
  }
  // Returns a strong reference, so the caller's session object stays valid even if another thread
  // closes the handle.
  std::shared_ptr<Session> FindSession(WINBIO_SESSION_HANDLE h) {
    std::lock_guard<std::mutex> g(m);
    auto it = sessions.find(h);
    return it == sessions.end() ? nullptr : it->second;
  }

 private:
  Engine() {
    // libfprint iterates the global default context in its blocking calls.
    ctx_ = g_main_context_default();
    // ready lives on the constructor's stack. The wait below keeps it alive until the worker has
    // set it.
    std::promise<void> ready;
    // The detached thread runs the main loop for the rest of the process.
    std::thread([this, &ready] { Main(ready); }).detach();
    ready.get_future().wait();
  }

  // Returning G_SOURCE_REMOVE makes each posted job run once.
  static gboolean RunJob(gpointer data) {
    std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
    (*job)();
    return G_SOURCE_REMOVE;
  }

  // Main calls this before fp_context_new, so a refused variable is already gone when the context
  // is created.
  static void CheckVirtualDevices() {
    VL_TRACE_SCOPE("vlwinbio::CheckVirtualDevices");
    for (const char* var : kVirtualVars) {
      const char* value = getenv(var);
      if (!value) continue;
      std::string why;
      if (SocketFolderIsOurs(value, why)) {
        _vlScope.Trace(0, "virtual device %s at %s", var, value);
        continue;
      }
      _vlScope.Trace(0, "!!! virtual device %s refused (%s): %s", var, why.c_str(), value);
      // unsetenv changes the process environment, so the refused variable is gone for the rest of
      // the process.
      unsetenv(var);
    }
  }

  void Main(std::promise<void>& ready) {
    VL_TRACE_SCOPE("vlwinbio::Engine");
    // The worker takes the default context and never releases it. Every posted job and libfprint
    // callback is then dispatched here.
    g_main_context_acquire(ctx_);
    CheckVirtualDevices();
    fp_ = fp_context_new();
    GPtrArray* devices = fp_context_get_devices(fp_);
    for (guint i = 0; devices && i < devices->len; ++i) {
      auto* dev = static_cast<FpDevice*>(g_ptr_array_index(devices, i));
      Unit u;
      // Ids follow enumeration order from 1; for example, the third device becomes unit 3.
      u.id = i + 1;
      // The extra reference keeps the device alive independently of the context's array.
      u.dev = FP_DEVICE(g_object_ref(dev));
      // Both features are required. A device that stores prints but cannot identify counts only as
      // a capture unit.
      u.storage = fp_device_has_feature(dev, FP_DEVICE_FEATURE_STORAGE) &&
                  fp_device_has_feature(dev, FP_DEVICE_FEATURE_IDENTIFY);
      // Vendor and product are always zero, so units differ only by driver and device id. For
      // example, driver "drv" with device id "0" gives usb\vid_0000&pid_0000\drv_0.
      u.instanceId = vl::W(std::string("usb\\vid_0000&pid_0000\\") + fp_device_get_driver(dev) + "_" +
                           fp_device_get_device_id(dev));
      GError* err = nullptr;
      // Devices are opened synchronously before ready is set. A unit whose open fails is kept with
      // open false and its error traced.
      u.open = fp_device_open_sync(dev, nullptr, &err);
      if (!u.open) {
        _vlScope.Trace(0, "cannot open %s: %s", fp_device_get_name(dev), err ? err->message : "");
        g_clear_error(&err);
      }
      _vlScope.Trace(0, "unit %u: %s (%s), storage %d", u.id, fp_device_get_name(dev), vl::U8(u.instanceId).c_str(),
                     int(u.storage));
      units.push_back(std::move(u));
    }
    // The constructor is released only after the unit table is complete, so callers of Get never
    // see it partly filled.
    ready.set_value();
    // The loop is never quit; it dispatches posted jobs and libfprint callbacks until the process
    // exits.
    GMainLoop* loop = g_main_loop_new(ctx_, FALSE);
    g_main_loop_run(loop);
  }

  // GLib's global default context, owned by the worker once Main acquires it.
  GMainContext* ctx_ = nullptr;
  // Created by Main and kept for the life of the process.
  FpContext* fp_ = nullptr;
};

// Turns any exception escaping an API body into an HRESULT, so none crosses the exported boundary.
// bad_alloc gives E_OUTOFMEMORY, com_error gives its own code, and anything else gives
// E_UNEXPECTED.
template <class Fn>
HRESULT Guard(Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const vl::com_error& e) {
    return e.Error();
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// The session and its unit for a unit-bound call; unit 0 takes the session's first unit.
HRESULT SessionUnit(WINBIO_SESSION_HANDLE h, WINBIO_UNIT_ID unitId, std::shared_ptr<Session>& s, Unit*& unit) {
  Engine& e = Engine::Get();
  s = e.FindSession(h);
  if (!s) return E_HANDLE;
  // A session with no units keeps unit 0, which the check below then rejects with
  // WINBIO_E_INVALID_UNIT.
  if (unitId == 0 && !s->units.empty()) unitId = s->units.front();
  // A unit that exists but is not in the session's list is refused.
  if (std::find(s->units.begin(), s->units.end(), unitId) == s->units.end()) return WINBIO_E_INVALID_UNIT;
  unit = e.FindUnit(unitId);
  if (!unit || !unit->open) return WINBIO_E_INVALID_UNIT;
  return S_OK;
}

// Builds the ANSI-381 sample of one image.
WINBIO_BIR* BuildSample(FpImage* img, size_t* size) {
  // Builds one calloc'd sample: a WINBIO_BIR, then its header, then a standard block made of the
  // ANSI header, one record and the 8-bit pixels.
  const guint w = fp_image_get_width(img), h = fp_image_get_height(img);
  gsize len = 0;
  const guchar* px = fp_image_get_data(img, &len);
  // The pixel count is the smaller of the data length and width times height. For example, a
  // 100x80 image with 9000 bytes of data copies 8000.
  const size_t pixels = std::min<size_t>(len, size_t(w) * h);
  double ppmm = fp_image_get_ppmm(img);
  // Converts pixels per millimetre to pixels per inch with rounding; for example, 19.7 ppmm gives
  // 500.88 + 0.5, stored as 501. Zero or a negative value falls back to 500.
  USHORT ppi = ppmm > 0 ? USHORT(ppmm * 25.4 + 0.5) : 500;
  const size_t hdr = sizeof(WINBIO_BIR) + sizeof(WINBIO_BIR_HEADER);
  // Size of the standard block. For 8000 pixels it is the two ANSI structure sizes plus 8000.
  const size_t std = sizeof(WINBIO_BDB_ANSI_381_HEADER) + sizeof(WINBIO_BDB_ANSI_381_RECORD) + pixels;
  *size = hdr + std;
  // calloc leaves every field not set below at zero. The caller releases the sample with
  // WinBioFree.
  auto* bir = static_cast<WINBIO_BIR*>(calloc(1, *size));
  if (!bir) return nullptr;
  auto* base = reinterpret_cast<uint8_t*>(bir);
  // Each block is given as length then offset: the header follows the WINBIO_BIR directly, and the
  // standard block follows the header.
  bir->HeaderBlock = {sizeof(WINBIO_BIR_HEADER), sizeof(WINBIO_BIR)};
  bir->StandardDataBlock = {ULONG(std), ULONG(hdr)};
  auto* bh = reinterpret_cast<WINBIO_BIR_HEADER*>(base + sizeof(WINBIO_BIR));
  bh->HeaderVersion = 1;
  bh->DataFlags = WINBIO_DATA_FLAG_RAW;
  bh->Type = WINBIO_TYPE_FINGERPRINT;
  bh->BiometricDataFormat = {0x001B, 0x0401};  // INCITS 381 finger image
  WINBIO_BDB_ANSI_381_HEADER ah{};
  // The record length covers the whole standard block, ANSI header included.
  ah.RecordLength = std;
  // Each 4-byte copy includes the literal's terminating zero.
  std::memcpy(&ah.FormatIdentifier, "FIR", 4);
  std::memcpy(&ah.VersionNumber, "010", 4);
  // All four resolution fields carry the same derived ppi.
  ah.HorizontalScanResolution = ah.VerticalScanResolution = ppi;
  ah.HorizontalImageResolution = ah.VerticalImageResolution = ppi;
  ah.ElementCount = 1;
  ah.ScaleUnits = 1;
  // Eight bits per pixel means one byte per pixel, matching the pixel count above.
  ah.PixelDepth = 8;
  WINBIO_BDB_ANSI_381_RECORD ar{};
  // The block length counts the record structure plus the pixels.
  ar.BlockLength = ULONG(sizeof ar + pixels);
  ar.HorizontalLineLength = USHORT(w);
  ar.VerticalLineLength = USHORT(h);
  ar.CountOfViews = 1;
  ar.ViewNumber = 1;
  std::memcpy(base + hdr, &ah, sizeof ah);
  std::memcpy(base + hdr + sizeof ah, &ar, sizeof ar);
  // An empty image skips the copy and yields a sample with zero pixels.
  if (pixels) std::memcpy(base + hdr + sizeof ah + sizeof ar, px, pixels);
  return bir;
}

// Heap job for one capture, passed through the asynchronous chain and deleted by CaptureEnd. Its
// session reference keeps the Session alive until then.
struct CaptureJob {
  std::shared_ptr<Session> session;
  WINBIO_UNIT_ID unit;
  PWINBIO_CAPTURE_CALLBACK cb;
  void* ctx;
};

// Ends a capture once its callback returned.
struct CaptureEnd {
  // Runs only after the user callback has returned. It decrements under m and wakes
  // WinBioCloseSession, which cannot finish while a callback is still running.
  void operator()(CaptureJob* job) const {
    {
      std::lock_guard<std::mutex> g(Engine::Get().m);
      --job->session->captures;
      job->session->eventCv.notify_all();
    }
    delete job;
  }
};

// When allocation fails the callback gets E_OUTOFMEMORY and no sample. Otherwise it receives the
// sample and its size, and the sample is its to free.
void Deliver(CaptureJob* job, FpImage* img) {
  size_t size = 0;
  WINBIO_BIR* bir = BuildSample(img, &size);
  job->cb(job->ctx, bir ? S_OK : E_OUTOFMEMORY, job->unit, bir, bir ? size : 0, 0);
}

// Second stage for images that came without minutiae. Cancellation gives WINBIO_E_CANCELED; any
// other failure gives WINBIO_E_BAD_CAPTURE with WINBIO_FP_POOR_QUALITY.
void MinutiaeDone(GObject* src, GAsyncResult* res, gpointer data) {
  // The unique_ptr with CaptureEnd lowers the capture count on every return path, always after the
  // callback.
  std::unique_ptr<CaptureJob, CaptureEnd> job(static_cast<CaptureJob*>(data));
  GError* err = nullptr;
  if (!fp_image_detect_minutiae_finish(FP_IMAGE(src), res, &err)) {
    HRESULT hr = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED) ? WINBIO_E_CANCELED : WINBIO_E_BAD_CAPTURE;
    g_clear_error(&err);
    job->cb(job->ctx, hr, job->unit, nullptr, 0, hr == WINBIO_E_BAD_CAPTURE ? WINBIO_FP_POOR_QUALITY : 0);
    return;
  }
  Deliver(job.get(), FP_IMAGE(src));
}

// Runs on the worker when fp_device_capture completes. It reports a failure, hands the image to
// minutiae detection, or delivers the sample.
void CaptureDone(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<CaptureJob, CaptureEnd> job(static_cast<CaptureJob*>(data));
  GError* err = nullptr;
  FpImage* img = fp_device_capture_finish(FP_DEVICE(src), res, &err);
  WINBIO_REJECT_DETAIL reject = 0;
  if (!img) {
    HRESULT hr = HrOfError(err, &reject);
    g_clear_error(&err);
    job->cb(job->ctx, hr, job->unit, nullptr, 0, reject);
    return;
  }
  if (!fp_image_get_minutiae(img)) {
    // Image devices may hand a capture over undetected; a capture without minutiae is bad.
    GCancellable* cancel = job->session->cancel ? G_CANCELLABLE(g_object_ref(job->session->cancel)) : nullptr;
    // release hands the job to MinutiaeDone, so CaptureEnd does not run here and the capture stays
    // counted.
    fp_image_detect_minutiae(img, cancel, MinutiaeDone, job.release());
    if (cancel) g_object_unref(cancel);
    // Drops this function's reference from fp_device_capture_finish.
    g_object_unref(img);
    return;
  }
  Deliver(job.get(), img);
  g_object_unref(img);
}

// Pool records and their deserialised prints for a private session.
struct Gallery {
  // records and prints run in parallel: prints[i] is the deserialised print of records[i].
  // WinBioIdentify and WinBioDeleteTemplate rely on this to map an index back to a record.
  PoolDb db;
  // The array holds one reference per print and unrefs each when it is freed.
  GPtrArray* prints = g_ptr_array_new_with_free_func(g_object_unref);
  ~Gallery() { g_ptr_array_unref(prints); }
};

// A record whose print fails to deserialise fails the whole load with
// WINBIO_E_DATABASE_READ_ERROR, rather than leaving the two lists out of step. Prints already
// added are freed with the Gallery.
HRESULT LoadGallery(const GUID& database, Gallery& g) {
  HRESULT hr = LoadPoolDb(database, g.db);
  if (FAILED(hr)) return hr;
  for (const PoolRecord& rec : g.db.records) {
    GError* err = nullptr;
    FpPrint* p = fp_print_deserialize(rec.print.data(), rec.print.size(), &err);
    if (!p) {
      g_clear_error(&err);
      return WINBIO_E_DATABASE_READ_ERROR;
    }
    g_ptr_array_add(g.prints, p);
  }
  return S_OK;
}

// Called on the worker. Taking m makes each new event visible atomically to the wait predicates of
// WinBioEnrollCapture and StopEnrollment.
void PushEnrollEvent(Session* s, EnrollEvent ev) {
  std::lock_guard<std::mutex> g(Engine::Get().m);
  s->events.push_back(ev);
  s->eventCv.notify_all();
}

// Keeps the session alive for the whole enrollment. EnrollDone deletes it, so the raw Session
// pointer given to EnrollProgress stays valid until then.
struct EnrollJob {
  std::shared_ptr<Session> session;
};

// Runs once per stage. With 5 stages, stages 1 to 4 push WINBIO_I_MORE_DATA and stage 5 pushes
// nothing, leaving the last stage to the done event.
void EnrollProgress(FpDevice* dev, gint stages, FpPrint*, gpointer data, GError* error) {
  auto* s = static_cast<Session*>(data);
  EnrollEvent ev;
  if (error) {
    // A retry becomes WINBIO_E_BAD_CAPTURE with a reject detail. The event is not marked done, so
    // the caller keeps calling WinBioEnrollCapture until EnrollDone's event arrives.
    ev.hr = HrOfError(error, &ev.reject);
  } else if (stages >= fp_device_get_nr_enroll_stages(dev)) {
    return;  // the completion reports the last stage
  } else {
    ev.hr = WINBIO_I_MORE_DATA;
  }
  PushEnrollEvent(s, ev);
}

// Pushes exactly one done event, on success and on failure alike; StopEnrollment waits for it.
void EnrollDone(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<EnrollJob> job(static_cast<EnrollJob*>(data));
  GError* err = nullptr;
  FpPrint* print = fp_device_enroll_finish(FP_DEVICE(src), res, &err);
  EnrollEvent ev;
  ev.done = true;
  if (print) {
    // enrolled is set under m before the done event is queued, so a caller that sees done finds
    // the print already there.
    std::lock_guard<std::mutex> g(Engine::Get().m);
    job->session->enrolled = print;
  } else {
    ev.hr = HrOfError(err, &ev.reject);
    g_clear_error(&err);
  }
  PushEnrollEvent(job->session.get(), ev);
}

// The caller holds m. Clears the enrollment so WinBioEnrollBegin can start again; lastCommitted is
// kept.
void ReleaseEnrollment(Session& s) {
  if (s.enrolled) g_object_unref(s.enrolled);
  s.enrolled = nullptr;
  s.enrolling = s.started = s.finished = false;
  s.events.clear();
}

// Cancels and waits out an enrollment still running on the device. Caller holds no lock.
void StopEnrollment(Session& s) {
  Engine& e = Engine::Get();
  std::unique_lock<std::mutex> g(e.m);
  // Only a started, unfinished enrollment has work on the device. Before the first capture the
  // state is simply cleared.
  if (s.started && !s.finished) {
    g_cancellable_cancel(s.cancel);
    // Waits for EnrollDone's event. Progress events still queued are thrown away by
    // ReleaseEnrollment.
    s.eventCv.wait(g, [&] { return !s.events.empty() && s.events.back().done; });
  }
  ReleaseEnrollment(s);
}

// The caller holds m. A cancelled GCancellable cannot be reset for reuse, so a new one is made;
// jobs that took a reference to the old one keep it.
void ResetCancellable(Session& s) {
  if (g_cancellable_is_cancelled(s.cancel)) {
    g_object_unref(s.cancel);
    s.cancel = g_cancellable_new();
  }
}

// Send layout: the UTF-16LE user name in the first 516 bytes (up to 258 units, zero-terminated if
// shorter), a u32 payload length at 516 and the payload from 520. At least 523 bytes are required,
// and n + 523 in all; for example, n = 100 needs 623.
HRESULT ControlWrite(Session& s, const UCHAR* send, size_t sendSize, ULONG* status) {
  if (!send || sendSize < 523) return E_INVALIDARG;
  uint32_t n;
  std::memcpy(&n, send + 516, 4);
  // A length above kMaxPayload is refused before the buffer size is checked.
  if (n > kMaxPayload) return WINBIO_E_INVALID_BUFFER;
  if (sendSize < size_t(n) + 523) return E_INVALIDARG;
  std::u16string user;
  for (size_t i = 0; i < 258; ++i) {
    // Each unit is decoded little-endian from two bytes.
    char16_t c = char16_t(send[2 * i] | send[2 * i + 1] << 8);
    if (!c) break;
    user.push_back(c);
  }
  // Empty names and names of 256 units or more are refused, including a full 258-unit name with no
  // terminator.
  if (user.empty() || user.size() > 255) return E_INVALIDARG;
  PoolDb db;
  HRESULT hr = LoadPoolDb(s.database, db);
  if (FAILED(hr)) return hr;
  // A later write for the same user replaces that user's earlier payload.
  db.payloads[user].assign(send + 520, send + 520 + n);
  // The user is tied only to records of the last committed identity that have no user yet; a
  // record already tied to a user keeps it.
  if (s.lastCommitted)
    for (PoolRecord& rec : db.records)
      if (SameIdentity(rec.identity, *s.lastCommitted) && rec.user.empty()) rec.user = user;
  // The whole file is loaded, changed and written back in one save.
  hr = SavePoolDb(s.database, db);
  *status = ULONG(hr);
  return hr;
}

// Send must be exactly 80 bytes: the 76-byte identity, then the sub-factor at byte 76. The reply
// uses the same layout as ControlWrite's send buffer.
HRESULT ControlRead(Session& s, const UCHAR* send, size_t sendSize, UCHAR* recv, size_t recvSize, size_t* got,
                    ULONG* status) {
  if (!send || sendSize != 80) return E_INVALIDARG;
  WINBIO_IDENTITY id;
  std::memcpy(&id, send, sizeof id);
  const UCHAR sub = send[76];
  PoolDb db;
  HRESULT hr = LoadPoolDb(s.database, db);
  if (FAILED(hr)) return hr;
  const PoolRecord* rec = nullptr;
  for (const PoolRecord& r : db.records)
    if (SameIdentity(r.identity, id) && (sub == WINBIO_SUBTYPE_ANY || sub == r.subFactor)) rec = &r;
  if (!rec) return WINBIO_E_UNKNOWN_ID;
  auto it = db.payloads.find(rec->user);
  // A record with no user, or a user with no payload, gives WINBIO_E_DATABASE_NO_RESULTS rather
  // than WINBIO_E_UNKNOWN_ID.
  if (rec->user.empty() || it == db.payloads.end()) return WINBIO_E_DATABASE_NO_RESULTS;
  // For example, a 100-byte payload needs a 623-byte receive buffer, and 623 is also reported
  // through got.
  const size_t need = it->second.size() + 523;
  if (!recv || recvSize < need) return WINBIO_E_INVALID_BUFFER;
  // The name area is zeroed first, so a short name ends with a terminator.
  std::memset(recv, 0, need);
  // Each unit is written little-endian, matching ControlWrite's decoding.
  for (size_t i = 0; i < rec->user.size(); ++i) {
    recv[2 * i] = uint8_t(rec->user[i]);
    recv[2 * i + 1] = uint8_t(rec->user[i] >> 8);
  }
  uint32_t n = uint32_t(it->second.size());
  std::memcpy(recv + 516, &n, 4);
  if (n) std::memcpy(recv + 520, it->second.data(), n);
  *got = need;
  *status = S_OK;
  return S_OK;
}

}  // namespace

VL_WINBIO_API HRESULT WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                               size_t* UnitCount) {
  return Guard([&]() -> HRESULT {
    if (!UnitSchemaArray || !UnitCount) return E_POINTER;
    *UnitSchemaArray = nullptr;
    *UnitCount = 0;
    if (Factor != WINBIO_TYPE_FINGERPRINT) return WINBIO_E_UNSUPPORTED_FACTOR;
    Engine& e = Engine::Get();
    std::vector<WINBIO_UNIT_SCHEMA> out;
    // The schemas are built inside Run, so the libfprint getters run on the worker.
    HRESULT hr = e.Run([&](std::function<void(HRESULT)> done) {
      for (const Unit& u : e.units) {
        WINBIO_UNIT_SCHEMA s{};
        s.UnitId = u.id;
        // Every unit is reported in the system pool, whether or not a private session could admit
        // it.
        s.PoolType = WINBIO_POOL_SYSTEM;
        s.BiometricFactor = WINBIO_TYPE_FINGERPRINT;
        // Matching and database capabilities are reported only for storage units.
        s.Capabilities = WINBIO_CAPABILITY_SENSOR | (u.storage ? WINBIO_CAPABILITY_MATCHING | WINBIO_CAPABILITY_DATABASE : 0);
        CopyText(s.DeviceInstanceId, u.instanceId);
        // Description and Model both carry the device name, and the driver name is reported as
        // Manufacturer.
        CopyText(s.Description, vl::W(fp_device_get_name(u.dev)));
        CopyText(s.Manufacturer, vl::W(fp_device_get_driver(u.dev)));
        CopyText(s.Model, vl::W(fp_device_get_name(u.dev)));
        CopyText(s.SerialNumber, vl::W(fp_device_get_device_id(u.dev)));
        out.push_back(s);
      }
      done(S_OK);
    });
    // With no units the call returns S_OK with a null array and a count of 0.
    if (FAILED(hr) || out.empty()) return hr;
    // Allocated with malloc so the caller can release it with WinBioFree.
    auto* arr = static_cast<WINBIO_UNIT_SCHEMA*>(malloc(out.size() * sizeof(WINBIO_UNIT_SCHEMA)));
    if (!arr) return E_OUTOFMEMORY;
    std::memcpy(arr, out.data(), out.size() * sizeof(WINBIO_UNIT_SCHEMA));
    *UnitSchemaArray = arr;
    *UnitCount = out.size();
    return S_OK;
  });
}

VL_WINBIO_API HRESULT WinBioEnumDatabases(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_STORAGE_SCHEMA** StorageSchemaArray,
                                          size_t* StorageCount) {
  return Guard([&]() -> HRESULT {
    if (!StorageSchemaArray || !StorageCount) return E_POINTER;
    *StorageSchemaArray = nullptr;
    *StorageCount = 0;
    if (Factor != WINBIO_TYPE_FINGERPRINT) return WINBIO_E_UNSUPPORTED_FACTOR;
    std::vector<WINBIO_STORAGE_SCHEMA> out;
    vl::RegKey key;
    // A missing Databases key gives S_OK with no entries.
    if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kDatabasesKey, vl::KEY_READ, key) == ERROR_SUCCESS) {
      std::u16string name;
      for (DWORD i = 0; key.EnumKey(i, name) == ERROR_SUCCESS; ++i) {
        vl::RegKey sub;
        std::optional<GUID> id = vl::GuidFromWString(name);
        // Subkeys whose name is not a GUID, or that cannot be opened, are skipped.
        if (!id || key.OpenSubKey(name, vl::KEY_READ, sub) != ERROR_SUCCESS) continue;
        DWORD type = 0;
        // Only databases whose BiometricType equals the requested factor are listed.
        if (sub.QueryDword(u"BiometricType", type) != ERROR_SUCCESS || type != Factor) continue;
        WINBIO_STORAGE_SCHEMA s{};
        s.BiometricFactor = Factor;
        s.DatabaseId = *id;
        std::u16string text;
        if (sub.QueryString(u"Format", text) == ERROR_SUCCESS)
          s.DataFormat = vl::GuidFromWString(text, true).value_or(GUID_NULL);
        DWORD attributes = 0;
        // A missing Attributes value leaves 0.
        sub.QueryDword(u"Attributes", attributes);
        s.Attributes = attributes;
        if (sub.QueryString(u"FilePath", text) == ERROR_SUCCESS) CopyText(s.FilePath, text);
        if (sub.QueryString(u"ConnectionString", text) == ERROR_SUCCESS) CopyText(s.ConnectionString, text);
        out.push_back(s);
      }
    }
    if (out.empty()) return S_OK;
    auto* arr = static_cast<WINBIO_STORAGE_SCHEMA*>(malloc(out.size() * sizeof(WINBIO_STORAGE_SCHEMA)));
    if (!arr) return E_OUTOFMEMORY;
    std::memcpy(arr, out.data(), out.size() * sizeof(WINBIO_STORAGE_SCHEMA));
    *StorageSchemaArray = arr;
    *StorageCount = out.size();
    return S_OK;
  });
}

VL_WINBIO_API HRESULT WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                                        WINBIO_SESSION_FLAGS Flags, WINBIO_UNIT_ID* UnitArray, size_t UnitCount,
                                        GUID* DatabaseId, WINBIO_SESSION_HANDLE* SessionHandle) {
  return Guard([&]() -> HRESULT {
    VL_TRACE_SCOPE("WinBioOpenSession");
    if (!SessionHandle) return E_POINTER;
    *SessionHandle = 0;
    if (Factor != WINBIO_TYPE_FINGERPRINT) return WINBIO_E_UNSUPPORTED_FACTOR;
    // Any pool type other than system and private is refused.
    if (PoolType != WINBIO_POOL_SYSTEM && PoolType != WINBIO_POOL_PRIVATE) return E_INVALIDARG;
    Engine& e = Engine::Get();
    auto s = std::make_shared<Session>();
    s->pool = PoolType;
    if (PoolType == WINBIO_POOL_PRIVATE) {
      // A private session needs an explicit unit list and a non-null database GUID.
      if (!UnitArray || UnitCount == 0 || !DatabaseId || *DatabaseId == GUID_NULL) return E_INVALIDARG;
      s->database = *DatabaseId;
      for (size_t i = 0; i < UnitCount; ++i) {
        Unit* u = e.FindUnit(UnitArray[i]);
        if (!u || !u->open) return WINBIO_E_INVALID_UNIT;
        // The raw flag admits a unit only when a global configuration names the database.
        const bool capture = (Flags & WINBIO_FLAG_RAW) && GlobalConfigurationNames(s->database);
        // Otherwise the unit must be a storage unit with a numbered configuration for the
        // database. One failing unit fails the whole open, and no session is created.
        if (!capture && (!u->storage || !UnitHasConfiguration(u->instanceId, s->database))) {
          _vlScope.Trace(0, "unit %u has no configuration for the database", u->id);
          return WINBIO_E_CONFIGURATION_FAILURE;
        }
        // Ids are stored as given, duplicates included.
        s->units.push_back(u->id);
      }
    } else {
      // A system session takes every open unit and ignores UnitArray, Flags and DatabaseId.
      for (const Unit& u : e.units)
        if (u.open) s->units.push_back(u.id);
    }
    s->cancel = g_cancellable_new();
    // Handle assignment and insertion happen under m, so concurrent opens get distinct handles.
    std::lock_guard<std::mutex> g(e.m);
    s->handle = e.nextHandle++;
    e.sessions[s->handle] = s;
    *SessionHandle = s->handle;
    return S_OK;
  });
}

VL_WINBIO_API HRESULT WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle) {
  return Guard([&]() -> HRESULT {
    Engine& e = Engine::Get();
    std::shared_ptr<Session> s = e.FindSession(SessionHandle);
    if (!s) return E_HANDLE;
    // Cancelling first makes every pending operation end, which lets the waits below return.
    g_cancellable_cancel(s->cancel);
    // StopEnrollment takes m itself, so it runs before m is locked here.
    StopEnrollment(*s);
    std::unique_lock<std::mutex> g(e.m);
    // Waits until every capture callback of the session has returned.
    s->eventCv.wait(g, [&] { return s->captures == 0; });
    // Any unit locks held by this session are released.
    for (Unit& u : e.units)
      if (u.lockedBy == SessionHandle) u.lockedBy = 0;
    // After the erase, calls with this handle get E_HANDLE.
    e.sessions.erase(SessionHandle);
    g_object_unref(s->cancel);
    s->cancel = nullptr;
    return S_OK;
  });
}

VL_WINBIO_API HRESULT WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle) {
  return Guard([&]() -> HRESULT {
    std::shared_ptr<Session> s = Engine::Get().FindSession(SessionHandle);
    if (!s) return E_HANDLE;
    // Does not wait. Cancelled operations report through their own callback or wait, and the next
    // operation gets a fresh cancellable from ResetCancellable.
    g_cancellable_cancel(s->cancel);
    return S_OK;
  });
}

VL_WINBIO_API HRESULT WinBioCaptureSampleWithCallback(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_BIR_PURPOSE,
                                                      WINBIO_BIR_DATA_FLAGS Flags,
                                                      PWINBIO_CAPTURE_CALLBACK CaptureCallback,
                                                      void* CaptureCallbackContext) {
  return Guard([&]() -> HRESULT {
    if (!CaptureCallback) return E_POINTER;
    // Only raw samples are supported.
    if (Flags != WINBIO_DATA_FLAG_RAW) return E_INVALIDARG;
    std::shared_ptr<Session> s;
    Unit* unit = nullptr;
    // Captures always use the session's first unit.
    HRESULT hr = SessionUnit(SessionHandle, 0, s, unit);
    if (FAILED(hr)) return hr;
    {
      std::lock_guard<std::mutex> g(Engine::Get().m);
      // Refused while an enrollment is running on the device.
      if (s->started && !s->finished) return WINBIO_E_ENROLLMENT_IN_PROGRESS;
      // Reset before the reference below is taken, so the capture never starts already cancelled.
      ResetCancellable(*s);
    }
    auto* job = new CaptureJob{s, unit->id, CaptureCallback, CaptureCallbackContext};
    {
      std::lock_guard<std::mutex> g(Engine::Get().m);
      // Counted before posting, so CaptureEnd always has a count to lower.
      ++s->captures;
    }
    // The reference is taken on the calling thread and dropped by the posted job once the capture
    // has been started.
    GCancellable* cancel = G_CANCELLABLE(g_object_ref(s->cancel));
    FpDevice* dev = unit->dev;
    Engine::Get().Post([dev, cancel, job] {
      fp_device_capture(dev, TRUE, cancel, CaptureDone, job);
      g_object_unref(cancel);
    });
    // Returns as soon as the capture is posted; the result arrives only through the callback on
    // the worker thread.
    return S_OK;
  });
}

VL_WINBIO_API HRESULT WinBioEnrollBegin(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                        WINBIO_UNIT_ID UnitId) {
  return Guard([&]() -> HRESULT {
    std::shared_ptr<Session> s;
    Unit* unit = nullptr;
    HRESULT hr = SessionUnit(SessionHandle, UnitId, s, unit);
    if (FAILED(hr)) return hr;
    // Only private sessions enroll, and an explicit unit id is required even though SessionUnit
    // would accept 0.
    if (s->pool != WINBIO_POOL_PRIVATE || UnitId == 0) return WINBIO_E_INVALID_OPERATION;
    // NO_INFORMATION, ANY and any value above 10 are refused.
    if (SubFactor == WINBIO_SUBTYPE_NO_INFORMATION || SubFactor == WINBIO_SUBTYPE_ANY || SubFactor > 10)
      return E_INVALIDARG;
    std::lock_guard<std::mutex> g(Engine::Get().m);
    // One enrollment per session at a time.
    if (s->enrolling) return WINBIO_E_ENROLLMENT_IN_PROGRESS;
    ResetCancellable(*s);
    // No device work yet; the first WinBioEnrollCapture starts it.
    s->enrolling = true;
    s->enrollUnit = UnitId;
    s->enrollSub = SubFactor;
    return S_OK;
  });
}

VL_WINBIO_API HRESULT WinBioEnrollCapture(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_REJECT_DETAIL* RejectDetail) {
  return Guard([&]() -> HRESULT {
    if (RejectDetail) *RejectDetail = 0;
    Engine& e = Engine::Get();
    std::shared_ptr<Session> s = e.FindSession(SessionHandle);
    if (!s) return E_HANDLE;
    std::unique_lock<std::mutex> g(e.m);
    // After the done event, further calls are refused until commit or discard.
    if (!s->enrolling || s->finished) return WINBIO_E_INVALID_OPERATION;
    // The first call starts the whole libfprint enrollment; later calls only take the next queued
    // event.
    if (!s->started) {
      s->started = true;
      Unit* unit = e.FindUnit(s->enrollUnit);
      FpDevice* dev = unit->dev;
      GCancellable* cancel = G_CANCELLABLE(g_object_ref(s->cancel));
      auto* job = new EnrollJob{s};
      const UCHAR sub = s->enrollSub;
      e.Post([dev, cancel, job, sub] {
        FpPrint* tmpl = fp_print_new(dev);
        // The sub-factor value is passed unchanged as the FpFinger.
        fp_print_set_finger(tmpl, FpFinger(sub));
        // EnrollProgress gets the bare Session pointer, and EnrollDone gets the job that keeps the
        // session alive.
        fp_device_enroll(dev, tmpl, cancel, EnrollProgress, job->session.get(), nullptr, EnrollDone, job);
        g_object_unref(cancel);
      });
    }
    // Blocks until an event is queued and takes exactly one per call. With 5 stages and no
    // retries, that is four WINBIO_I_MORE_DATA results and then S_OK.
    s->eventCv.wait(g, [&] { return !s->events.empty(); });
    EnrollEvent ev = s->events.front();
    s->events.pop_front();
    // The done event ends the enrollment even when it carries an error.
    if (ev.done) s->finished = true;
    if (RejectDetail) *RejectDetail = ev.reject;
    return ev.hr;
  });
}

VL_WINBIO_API HRESULT WinBioEnrollCommit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_IDENTITY* Identity,
                                         BOOLEAN* IsNewTemplate) {
  return Guard([&]() -> HRESULT {
    Engine& e = Engine::Get();
    std::shared_ptr<Session> s = e.FindSession(SessionHandle);
    if (!s) return E_HANDLE;
    FpPrint* print = nullptr;
    {
      std::lock_guard<std::mutex> g(e.m);
      // Requires a finished enrollment that produced a print; a failed one leaves enrolled null.
      if (!s->enrolling || !s->finished || !s->enrolled) return WINBIO_E_INVALID_OPERATION;
      // The extra reference lets serialisation run without holding m.
      print = FP_PRINT(g_object_ref(s->enrolled));
    }
    guchar* data = nullptr;
    gsize len = 0;
    GError* err = nullptr;
    gboolean ok = fp_print_serialize(print, &data, &len, &err);
    g_object_unref(print);
    if (!ok) {
      g_clear_error(&err);
      return E_FAIL;
    }
    PoolRecord rec;
    rec.print.assign(data, data + len);
    g_free(data);
    rec.identity.Type = WINBIO_ID_TYPE_GUID;
    // Each commit gets a new GUID, so IsNewTemplate is always 1 and matching templates are not
    // merged.
    rec.identity.Value.TemplateGuid = vl::NewGuid();
    rec.subFactor = s->enrollSub;
    PoolDb db;
    HRESULT hr = LoadPoolDb(s->database, db);
    // The record is appended and the whole file rewritten; its user stays empty until a
    // ControlWrite ties one.
    if (SUCCEEDED(hr)) {
      db.records.push_back(rec);
      hr = SavePoolDb(s->database, db);
    }
    // On failure the enrollment is kept, so the commit can be tried again.
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> g(e.m);
    // Kept for the next ControlWrite of this session.
    s->lastCommitted = rec.identity;
    ReleaseEnrollment(*s);
    if (Identity) *Identity = rec.identity;
    if (IsNewTemplate) *IsNewTemplate = 1;
    return S_OK;
  });
}

VL_WINBIO_API HRESULT WinBioEnrollDiscard(WINBIO_SESSION_HANDLE SessionHandle) {
  return Guard([&]() -> HRESULT {
    std::shared_ptr<Session> s = Engine::Get().FindSession(SessionHandle);
    if (!s) return E_HANDLE;
    {
      std::lock_guard<std::mutex> g(Engine::Get().m);
      // Also works before the first capture; StopEnrollment cancels and waits only when the device
      // is busy.
      if (!s->enrolling) return WINBIO_E_INVALID_OPERATION;
    }
    StopEnrollment(*s);
    return S_OK;
  });
}

VL_WINBIO_API HRESULT WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                                     WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                                     WINBIO_REJECT_DETAIL* RejectDetail) {
  return Guard([&]() -> HRESULT {
    if (RejectDetail) *RejectDetail = 0;
    // Identity is zeroed first, so a failure leaves no stale value.
    if (Identity) *Identity = {};
    std::shared_ptr<Session> s;
    Unit* unit = nullptr;
    HRESULT hr = SessionUnit(SessionHandle, 0, s, unit);
    if (FAILED(hr)) return hr;
    if (s->pool != WINBIO_POOL_PRIVATE) return WINBIO_E_INVALID_OPERATION;
    if (UnitId) *UnitId = unit->id;
    Gallery gallery;
    hr = LoadGallery(s->database, gallery);
    if (FAILED(hr)) return hr;
    // An empty pool gives WINBIO_E_UNKNOWN_ID without touching the device.
    if (gallery.db.records.empty()) return WINBIO_E_UNKNOWN_ID;
    {
      std::lock_guard<std::mutex> g(Engine::Get().m);
      ResetCancellable(*s);
    }
    // Lives on this stack; Run's wait keeps it alive until the completion has written it.
    struct Result {
      int index = -1;
      WINBIO_REJECT_DETAIL reject = 0;
      GPtrArray* prints;
    } result{-1, 0, gallery.prints};
    FpDevice* dev = unit->dev;
    // The session's current cancellable, so WinBioCancel stops the identify.
    GCancellable* cancel = s->cancel;
    hr = Engine::Get().Run([&](std::function<void(HRESULT)> done) {
      // Owned by the completion lambda, which wraps it in a unique_ptr.
      auto* ctx = new std::pair<Result*, std::function<void(HRESULT)>>(&result, std::move(done));
      fp_device_identify(
          dev, gallery.prints, cancel, nullptr, nullptr, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::pair<Result*, std::function<void(HRESULT)>>> c(
                static_cast<std::pair<Result*, std::function<void(HRESULT)>>*>(data));
            FpPrint* match = nullptr;
            GError* err = nullptr;
            if (!fp_device_identify_finish(FP_DEVICE(src), res, &match, nullptr, &err)) {
              HRESULT fail = HrOfError(err, &c->first->reject);
              g_clear_error(&err);
              c->second(fail);
              return;
            }
            // The match is compared by pointer with the gallery's prints. A match at index 2
            // selects gallery.db.records[2]; a print not in the array gives WINBIO_E_UNKNOWN_ID.
            for (guint i = 0; match && i < c->first->prints->len; ++i)
              if (g_ptr_array_index(c->first->prints, i) == match) c->first->index = int(i);
            // Drops the reference that fp_device_identify_finish handed out.
            if (match) g_object_unref(match);
            c->second(c->first->index >= 0 ? S_OK : WINBIO_E_UNKNOWN_ID);
          },
          ctx);
    });
    if (RejectDetail) *RejectDetail = result.reject;
    if (FAILED(hr)) return hr;
    // index is non-negative whenever hr succeeded.
    const PoolRecord& rec = gallery.db.records[size_t(result.index)];
    if (Identity) *Identity = rec.identity;
    if (SubFactor) *SubFactor = rec.subFactor;
    return S_OK;
  });
}

VL_WINBIO_API HRESULT WinBioDeleteTemplate(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                           WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor) {
  return Guard([&]() -> HRESULT {
    if (!Identity) return E_POINTER;
    std::shared_ptr<Session> s;
    Unit* unit = nullptr;
    HRESULT hr = SessionUnit(SessionHandle, UnitId, s, unit);
    if (FAILED(hr)) return hr;
    if (s->pool != WINBIO_POOL_PRIVATE) return WINBIO_E_INVALID_OPERATION;
    Gallery gallery;
    hr = LoadGallery(s->database, gallery);
    if (FAILED(hr)) return hr;
    std::vector<size_t> hits;
    // Every record with the identity is hit; with WINBIO_SUBTYPE_ANY, every sub-factor too.
    for (size_t i = 0; i < gallery.db.records.size(); ++i) {
      const PoolRecord& r = gallery.db.records[i];
      if (SameIdentity(r.identity, *Identity) && (SubFactor == WINBIO_SUBTYPE_ANY || SubFactor == r.subFactor))
        hits.push_back(i);
    }
    if (hits.empty()) return WINBIO_E_UNKNOWN_ID;
    FpDevice* dev = unit->dev;
    // Prints are deleted from the device one at a time. The first failure returns before the file
    // is rewritten.
    for (size_t i : hits) {
      auto* print = static_cast<FpPrint*>(g_ptr_array_index(gallery.prints, i));
      hr = Engine::Get().Run([&](std::function<void(HRESULT)> done) {
        auto* cb = new std::function<void(HRESULT)>(std::move(done));
        // No cancellable is passed, so WinBioCancel does not stop a delete.
        fp_device_delete_print(
            dev, print, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer data) {
              std::unique_ptr<std::function<void(HRESULT)>> c(static_cast<std::function<void(HRESULT)>*>(data));
              GError* err = nullptr;
              HRESULT r = S_OK;
              // A print the device no longer holds is gone all the same.
              if (!fp_device_delete_print_finish(FP_DEVICE(src), res, &err) &&
                  !g_error_matches(err, FP_DEVICE_ERROR, FP_DEVICE_ERROR_DATA_NOT_FOUND))
                r = HrOfError(err);
              g_clear_error(&err);
              (*c)(r);
            },
            cb);
      });
      if (FAILED(hr)) return hr;
    }
    // Erasing from the back keeps the earlier indexes valid; for hits {1, 3}, record 3 goes first,
    // then record 1.
    for (auto it = hits.rbegin(); it != hits.rend(); ++it)
      gallery.db.records.erase(gallery.db.records.begin() + std::ptrdiff_t(*it));
    // The file is rewritten once, after all device deletions succeed.
    return SavePoolDb(s->database, gallery.db);
  });
}

VL_WINBIO_API HRESULT WinBioLockUnit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId) {
  return Guard([&]() -> HRESULT {
    std::shared_ptr<Session> s;
    Unit* unit = nullptr;
    HRESULT hr = SessionUnit(SessionHandle, UnitId, s, unit);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> g(Engine::Get().m);
    // The same session may lock again; another session gets WINBIO_E_DEVICE_BUSY at once, with no
    // waiting.
    if (unit->lockedBy && unit->lockedBy != SessionHandle) return WINBIO_E_DEVICE_BUSY;
    unit->lockedBy = SessionHandle;
    return S_OK;
  });
}

VL_WINBIO_API HRESULT WinBioUnlockUnit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId) {
  return Guard([&]() -> HRESULT {
    std::shared_ptr<Session> s;
    Unit* unit = nullptr;
    HRESULT hr = SessionUnit(SessionHandle, UnitId, s, unit);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> g(Engine::Get().m);
    // Unlocking a unit this session does not hold, a free one included, gives
    // WINBIO_E_LOCK_VIOLATION.
    if (unit->lockedBy != SessionHandle) return WINBIO_E_LOCK_VIOLATION;
    unit->lockedBy = 0;
    return S_OK;
  });
}

VL_WINBIO_API HRESULT WinBioControlUnit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                        WINBIO_COMPONENT Component, ULONG ControlCode, UCHAR* SendBuffer,
                                        size_t SendBufferSize, UCHAR* ReceiveBuffer, size_t ReceiveBufferSize,
                                        size_t* ReceiveDataSize, ULONG* OperationStatus) {
  return Guard([&]() -> HRESULT {
    VL_TRACE_SCOPE("WinBioControlUnit");
    if (!ReceiveDataSize || !OperationStatus) return E_POINTER;
    *ReceiveDataSize = 0;
    *OperationStatus = 0;
    std::shared_ptr<Session> s;
    Unit* unit = nullptr;
    HRESULT hr = SessionUnit(SessionHandle, UnitId, s, unit);
    if (FAILED(hr)) return hr;
    {
      std::lock_guard<std::mutex> g(Engine::Get().m);
      // The caller's lock is checked before the pool type and component.
      if (unit->lockedBy != SessionHandle) return WINBIO_E_LOCK_VIOLATION;
    }
    // Only the storage component of a private session takes control codes.
    if (s->pool != WINBIO_POOL_PRIVATE || Component != WINBIO_COMPONENT_STORAGE) return WINBIO_E_INVALID_CONTROL_CODE;
    switch (ControlCode) {
      case VL_WBF_CTL_WRITE_PAYLOAD: hr = ControlWrite(*s, SendBuffer, SendBufferSize, OperationStatus); break;
      case VL_WBF_CTL_READ_PAYLOAD:
        hr = ControlRead(*s, SendBuffer, SendBufferSize, ReceiveBuffer, ReceiveBufferSize, ReceiveDataSize,
                         OperationStatus);
        break;
      default: return WINBIO_E_INVALID_CONTROL_CODE;
    }
    // Traces the result of both control codes.
    _vlScope.Trace(0, "control 0x%X: 0x%X", ControlCode, unsigned(hr));
    return hr;
  });
}

VL_WINBIO_API HRESULT WinBioFree(void* Address) {
  // Releases the arrays and samples this library allocates with malloc or calloc; free of null
  // does nothing.
  free(Address);
  return S_OK;
}
