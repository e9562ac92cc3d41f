/*
 * Implements the V100 call layer. V100_Open picks a transport from the handle's baud rate,
 * selector and the device handler's entry, opens it, and records it in a process table that maps
 * each open transport to a shared CommandExecutive. Each command function goes through Call: it
 * looks up the transport's executive, fills a new command, has Execute send it and parse the reply
 * into the class its opcode names, then turns that reply into a result code and the caller's
 * output. V100_Close closes and deletes the transport and removes its row.
 */
#include "vlv100/calls.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "vlcommon/trace.h"
#include "vlv100/service.h"
#include "vlv100/transport.h"

namespace vl::v100 {
namespace {

// Rows are added only by a successful V100_Open and removed by V100_Close, always under this lock.
std::mutex g_table_lock;  // CMDHdlMutex
std::map<ITransport*, std::shared_ptr<CommandExecutive>> g_open;

// A transport missing from the table gets a new executive that is not stored; since
// CommandExecutive keeps no state, the call still works.
std::shared_ptr<CommandExecutive> ExecutiveOf(ITransport* t) {
  std::lock_guard<std::mutex> l(g_table_lock);
  auto it = g_open.find(t);
  return it != g_open.end() ? it->second : std::make_shared<CommandExecutive>();
}

// Little-endian read; the top byte is widened to uint32_t before its shift so it cannot land in
// the sign bit of int.
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// One command call: fill the command, execute it, hand out what the reply of its own class
// holds. An error reply gives the reader's code; any other reply, or none, 139.
template <class Cmd, class Fill, class Out>
int Call(V100DeviceHandle* h, Fill fill, Out out) {
  if (!h) return kNoReply;
  auto exec = ExecutiveOf(h->transport);
  std::unique_ptr<ICmd> cmd = exec->CreateCommand(Cmd::kOpcode);
  if (!cmd) return kNoReply;
  fill(*cmd);
  std::unique_ptr<ICmd> reply = exec->Execute(h, std::move(cmd));
  if (!reply) return kNoReply;
  // The error code is read as signed 16 bits, so an argument of 0xFFFF returns -1 while 5 returns
  // 5.
  if (reply->GetOpcode() == Atomic_Error::kOpcode)
    return int16_t(static_cast<Atomic_Error&>(*reply).GetErrorCode());
  // A reply that parsed cleanly but belongs to another command class still gives 139.
  if (reply->GetOpcode() != Cmd::kOpcode) return kNoReply;
  return out(*reply);
}

const auto kNoFill = [](ICmd&) {};
const auto kNoOut = [](ICmd&) { return 0; };

// A fixed record piece of the reply into the caller's buffer.
int CopyRecord(const ICmd& r, size_t piece, void* dst, size_t n) {
  // A missing piece or one of another size gives 139 and leaves the caller's buffer untouched.
  if (!r.Has(true, piece) || r.Piece(true, piece).size() != n) return kNoReply;
  std::memcpy(dst, r.Piece(true, piece).data(), n);
  return 0;
}

}  // namespace

std::unique_ptr<ICmd> CommandExecutive::Execute(V100DeviceHandle* h, std::unique_ptr<ICmd> command) const {
  VL_TRACE_SCOPE("V100::Execute");
  if (!command || !h || !h->transport) return nullptr;
  const uint8_t* request = nullptr;
  uint32_t size = 0;
  if (!command->BuildRequest(&request, &size)) return nullptr;
  // Zero-filled, and allocated with nothrow so an allocation failure yields no reply instead of
  // throwing.
  std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[kReplyBuffer]());
  if (!reply) return nullptr;
  // In: the buffer's capacity; out: the bytes the transport received.
  uint32_t got = kReplyBuffer;
  if (!h->transport->Transact(h, request, size, reply.get(), &got)) return nullptr;
  // The u32 at offset 2 picks the reply's class, so fewer than 6 bytes cannot name one.
  if (got < 6) return nullptr;
  std::unique_ptr<ICmd> out = CreateCommand(Get32(reply.get() + 2));
  if (!out || !out->ParseResponse(reply.get(), got)) {
    _vlScope.Trace(0, "reply of %u bytes not usable", got);
    return nullptr;
  }
  return out;
}

size_t OpenReaderCount() {
  std::lock_guard<std::mutex> l(g_table_lock);
  return g_open.size();
}

uint32_t SensorType(uint16_t vendor, uint16_t product, uint16_t variant) {
  // For example, vendor 0x1FAE, product 0x0021 with variant 371 gives 5 and any other variant 4;
  // an unlisted vendor or product gives 0.
  if (vendor == 0x0525 && product == 0x3424) return variant == 400 ? 6 : variant == 420 ? 7 : 1;
  if (vendor != 0x1FAE) return 0;
  switch (product) {
    case 0x212C: return variant == 320 ? 8 : variant == 420 ? 9 : 2;
    case 0x0041: return 3;
    case 0x0021: return variant == 371 ? 5 : 4;
    case 0x0011: return 10;
    default: return 0;
  }
}

int V100_Open(V100DeviceHandle* h) {
  VL_TRACE_SCOPE("V100_Open");
  if (!h) return kNoTransport;
  // Baud rate 0 or 255 selects USB or the service pipe; only with 0 does a failed device lookup
  // end the open.
  const bool serial = h->baud_rate != 0 && h->baud_rate != 255;
  auto entry = std::make_unique<V100DeviceEntry>(V100DeviceEntry::Make());
  V100DeviceHandler* handler = V100DeviceHandler::GetInstance();
  int rc = handler->GetDevice(h->device_number, entry.get());
  if (rc != 0 && h->baud_rate == 0) {
    h->entry = nullptr;
    V100DeviceHandler::ReleaseInstance();
    return rc;
  }
  h->entry = entry.get();
  auto exec = ExecutiveOf(nullptr);
  std::unique_ptr<ITransport> t;
  if (serial) {
    if (h->selector == 0) {
      t = std::make_unique<TransportRS232>();
    } else if (h->selector == 0x80000000u) {
      t = std::make_unique<TransportRS232_NX>();
      h->selector = 0;
    }
  } else if (entry->access_kind == 0) {
    t = std::make_unique<TransportUSB>();
  } else if (entry->access_kind == 1) {
    t = std::make_unique<TransportSE>();
  }
  // No transport is chosen for any other serial selector or an access kind above 1, which gives
  // 128.
  rc = 0;
  if (!t || t->Open(h) != 0) {
    if (t) t->Close(h);
    h->entry = nullptr;
    rc = kNoTransport;
  } else {
    // The entry is freed when this function returns, so the handle must not keep pointing at it.
    h->entry = nullptr;
    h->transport = t.release();
    std::lock_guard<std::mutex> l(g_table_lock);
    g_open[h->transport] = exec;
  }
  // Each path after GetInstance releases the handler exactly once, keeping gets and releases
  // balanced.
  V100DeviceHandler::ReleaseInstance();
  _vlScope.Trace(0, "reader %u: %d", h->device_number, rc);
  return rc;
}

int V100_Close(V100DeviceHandle* h) {
  // A null handle or one already closed gives 0.
  if (!h || !h->transport) return 0;
  ITransport* t = h->transport;
  t->Close(h);
  {
    std::lock_guard<std::mutex> l(g_table_lock);
    g_open.erase(t);
  }
  delete t;
  h->transport = nullptr;
  h->entry = nullptr;
  return 0;
}

int V100_Arm_Trigger(V100DeviceHandle* h, uint32_t trigger) {
  // Only the low 16 bits of the trigger reach the argument.
  return Call<Atomic_Arm_Trigger>(h, [&](ICmd& c) { c.SetArgument(uint16_t(trigger)); }, kNoOut);
}

int V100_Get_Acq_Status(V100DeviceHandle* h, uint32_t* status) {
  return Call<Atomic_Get_Acq_Status>(h, kNoFill, [&](ICmd& r) {
    if (!r.Has(true, 0)) return kNoReply;
    *status = r.GetU32(true, 0);
    return 0;
  });
}

int V100_Get_Config(V100DeviceHandle* h, uint8_t record[128]) {
  return Call<Atomic_Get_Config>(h, kNoFill, [&](ICmd& r) { return CopyRecord(r, 0, record, 128); });
}

int V100_Get_Sensor_Type(V100DeviceHandle* h, uint32_t* type) {
  uint8_t c[128];
  const int rc = V100_Get_Config(h, c);
  *type = rc == 0 ? SensorType(uint16_t(c[0] | c[1] << 8), uint16_t(c[2] | c[3] << 8), uint16_t(c[6] | c[7] << 8)) : 0;
  return rc;
}

int V100_Get_Cmd(V100DeviceHandle* h, uint8_t record[64]) {
  return Call<Atomic_Get_Cmd>(h, kNoFill, [&](ICmd& r) { return CopyRecord(r, 0, record, 64); });
}

int V100_Set_Cmd(V100DeviceHandle* h, const uint8_t record[64]) {
  return Call<Atomic_Set_Cmd>(h, [&](ICmd& c) { c.SetPiece(false, 0, record, 64); }, kNoOut);
}

int V100_Set_Option(V100DeviceHandle* h, uint16_t option, const void* data, size_t size) {
  return Call<Atomic_Set_Option>(h, [&](ICmd& c) { SetOption(c, option, data, size); }, kNoOut);
}

int V100_Get_Composite_Image(V100DeviceHandle* h, uint8_t* image, size_t capacity, uint32_t* value,
                             uint32_t* size) {
  return Call<Atomic_Get_Composite_Image>(h, kNoFill, [&](ICmd& r) {
    // Both pieces must be present; a block larger than capacity gives 139 with nothing copied, and
    // an empty block copies nothing.
    if (!r.Has(true, 0) || !r.Has(true, 1)) return kNoReply;
    const Bytes& block = r.Piece(true, 1);
    if (block.size() > capacity) return kNoReply;
    if (!block.empty()) std::memcpy(image, block.data(), block.size());
    *value = r.GetU32(true, 0);
    *size = uint32_t(block.size());
    return 0;
  });
}

int V100_Get_DB_Metrics(V100DeviceHandle* h, uint8_t record[16]) {
  return Call<Atomic_Get_DB_Metrics>(h, kNoFill, [&](ICmd& r) { return CopyRecord(r, 0, record, 16); });
}

int V100_Get_Status(V100DeviceHandle* h, uint8_t record[32]) {
  // The status record is piece 1 of the reply, not piece 0.
  return Call<Atomic_Get_Status>(h, kNoFill, [&](ICmd& r) { return CopyRecord(r, 1, record, 32); });
}

}  // namespace vl::v100
