// The listing of linkshow: one block per configured stream of a
// LinkConfigList, as the controller reported it. Kept apart from the program
// so that the fuzz target can run it on arbitrary lists.
#ifndef KAVRO4_TOOLS_LINKSHOW_LIST_H
#define KAVRO4_TOOLS_LINKSHOW_LIST_H

#include <cstdint>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "control.pb.h"

namespace linkshow {

inline const char* pathLabel(int path) {
  switch (path) {
    case kavro4::rpc::DSPATH_SLOW_CONTROL:
      return "Slow-Control:";
    case kavro4::rpc::DSPATH_XGBE:
      return "10GbE: ";
    case kavro4::rpc::DSPATH_2XGBE:
      return "2x10GbE:";
    case kavro4::rpc::DSPATH_OPTICAL:
      return "Optical:";
    default:
      return "<undefined>:";
  }
}

inline void showXgbe(std::ostream& os, const kavro4::rpc::XGbeConfig& xgbe, int path) {
  const kavro4::rpc::XGbeLinkConfig& primary = xgbe.primary();
  const kavro4::rpc::XGbeLinkConfig& secondary = xgbe.secondary();
  // The port word holds the Top port in bits 0-15 and the Bottom port in
  // bits 16-31, where 0 stands for the Top port + 1.
  const std::uint32_t top = primary.port() & 0xFFFF;
  std::uint32_t bottom = (primary.port() >> 16) & 0xFFFF;
  if (bottom == 0) bottom = top + 1;

  os << "  Primary: src=" << primary.source_ip() << "  dest=" << primary.dest_ip() << ":" << top;
  if (path == kavro4::rpc::DSPATH_XGBE) os << "," << bottom;
  os << "  MAC=" << primary.dest_mac() << "\n";
  os << "  Secondary: src=" << secondary.source_ip() << "  dest=" << secondary.dest_ip() << ":"
     << secondary.port() << "  MAC=" << secondary.dest_mac() << "\n";
  os << "  (Chip-index=" << xgbe.idx() << ")\n";
}

inline void showOptical(std::ostream& os, const kavro4::rpc::OpticalLinkConfig& optical) {
  std::ostringstream channels;
  channels << std::hex << std::setw(8) << std::setfill('0') << optical.channels();
  os << "  Channels = 0x" << channels.str() << " (Top bit0-7, Bot bit8-15)\n";
  os << "  LinkSpeed = " << optical.link_speed() << " (Chip-index=" << optical.idx() << ")\n";
}

}  // namespace linkshow

// Writes the listing of `streams` to `os` (a stream in its default state).
inline void writeStreamList(std::ostream& os, const kavro4::rpc::LinkConfigList& streams) {
  using kavro4::rpc::LinkConfig;
  if (streams.items_size() > 0)
    os << "=> Stream(s):\n";
  else
    os << "<none>\n";

  for (const LinkConfig& stream : streams.items()) {
    const int path = static_cast<int>(stream.path());
    os << linkshow::pathLabel(path) << "\n";
    switch (stream.link_case()) {
      case LinkConfig::kXgbe:
        linkshow::showXgbe(os, stream.xgbe(), path);
        break;
      case LinkConfig::kOptical:
        linkshow::showOptical(os, stream.optical());
        break;
      case LinkConfig::kSc:
        os << "  Chip-index=" << stream.sc().idx() << "\n";
        break;
      default:
        os << "### Unknown 'link' case\n";
        break;
    }
  }
}

#endif  // KAVRO4_TOOLS_LINKSHOW_LIST_H
