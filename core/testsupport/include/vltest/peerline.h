// The helper program's side of the line protocol it speaks with a test's PeerProcess
// (vltest/peer.h): commands come on stdin, one a line; answers and reports go to stdout,
// one a line.
//
//   vltest::peer::Say("ready 42")   writes "ready 42\n" to stdout and flushes; lines of
//                                   several threads never interleave
//   vltest::peer::Serve(handler)    reads commands until "quit" or the end of stdin;
//                                   handler(cmd, args): cmd the first word of the line,
//                                   args a stream over the rest
//   vltest::peer::Hr(hr)            "8007000D": the 8 upper-case hex digits answers carry
#pragma once
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

namespace vltest::peer {

void Say(const std::string& line);
void Serve(const std::function<void(const std::string& cmd, std::istringstream& args)>& handler);
std::string Hr(int32_t hr);

}  // namespace vltest::peer
