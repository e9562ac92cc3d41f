// The typed side of an RPC interface table (vlplatform/rpc.h): from a procedure's C
// signature, its parameter descriptors, its client stub and its server dispatch.
//
//   using P = vl::rpc::Proto<&MyInterface, error_status_t(ULONG, BYTE**)>;
//   constexpr auto kParams = P::Params({0, 1});      // one sizing entry per parameter
//   auto* stub = &P::Stub<7>;                        // client: error_status_t(handle_t, ULONG, BYTE**)
//   P::Invoke(manager, h, slots);                    // server: the manager gets the decoded arguments
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "vlplatform/guid.h"
#include "vlplatform/rpc.h"
#include "vlplatform/types.h"

namespace vl::rpc {

// The wire kind and direction of a parameter type.
template <class T>
struct ParamOf;
template <> struct ParamOf<ULONG> { static constexpr ParamKind kind = ParamKind::U32; static constexpr Dir dir = Dir::In; };
template <> struct ParamOf<ULONG*> { static constexpr ParamKind kind = ParamKind::U32; static constexpr Dir dir = Dir::Out; };
template <> struct ParamOf<GUID> { static constexpr ParamKind kind = ParamKind::Guid; static constexpr Dir dir = Dir::In; };
template <> struct ParamOf<const WCHAR*> { static constexpr ParamKind kind = ParamKind::WString; static constexpr Dir dir = Dir::In; };
template <> struct ParamOf<WCHAR**> { static constexpr ParamKind kind = ParamKind::WString; static constexpr Dir dir = Dir::Out; };
template <> struct ParamOf<const char*> { static constexpr ParamKind kind = ParamKind::String8; static constexpr Dir dir = Dir::In; };
template <> struct ParamOf<const BYTE*> { static constexpr ParamKind kind = ParamKind::Bytes; static constexpr Dir dir = Dir::In; };
template <> struct ParamOf<BYTE**> { static constexpr ParamKind kind = ParamKind::Bytes; static constexpr Dir dir = Dir::Out; };
template <> struct ParamOf<BYTE*> { static constexpr ParamKind kind = ParamKind::Bytes; static constexpr Dir dir = Dir::InOut; };
template <> struct ParamOf<GUID**> { static constexpr ParamKind kind = ParamKind::GuidArray; static constexpr Dir dir = Dir::Out; };
template <> struct ParamOf<const WCHAR* const*> { static constexpr ParamKind kind = ParamKind::WStringArray; static constexpr Dir dir = Dir::In; };

template <const Interface& (*Iface)(), class F>
struct Proto;
template <const Interface& (*Iface)(), class... A>
struct Proto<Iface, error_status_t(A...)> {
  static constexpr size_t kCount = sizeof...(A);
  using Manager = error_status_t(handle_t, A...);

  static constexpr std::array<Param, kCount> Params(std::initializer_list<int> sizes) {
    std::array<Param, kCount> r{};
    if (sizes.size() != kCount) throw "one sizing entry per parameter";
    size_t i = 0;
    ((r[i] = Param{ParamOf<A>::kind, ParamOf<A>::dir, static_cast<uint8_t>(sizes.begin()[i])}, ++i), ...);
    return r;
  }
  // The client stub: the slots point at the caller's arguments.
  template <uint32_t Op>
  static error_status_t Stub(handle_t h, A... a) {
    void* slots[] = {static_cast<void*>(&a)..., nullptr};
    return ClientCall(h, Iface(), Op, slots);
  }
  // The server dispatch: the manager gets the decoded arguments.
  static error_status_t Invoke(Manager* m, handle_t h, void** slots) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return m(h, *static_cast<A*>(slots[I])...);
    }(std::index_sequence_for<A...>{});
  }
};

// True when a procedure table's entries are numbered 0, 1, 2 ... in order.
template <size_t N>
constexpr bool OpnumsInOrder(const Procedure (&table)[N]) {
  for (uint32_t i = 0; i < N; ++i)
    if (table[i].opnum != i) return false;
  return true;
}

}  // namespace vl::rpc
