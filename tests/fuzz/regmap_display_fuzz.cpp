// Fuzz target: the register map's content list, its serialized form and its
// displays, filled with whatever a chip (or a controller) delivered: entries
// at table addresses and elsewhere, of any length, and any display limits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "Xpx4RegMap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The first input byte picks the bool that is passed to the map's constructor.
  kavro4::Xpx4RegMap map(in.ConsumeBool());
  // Counts table rows up to the entry with an empty name; rows - 1 is the highest index drawn
  // below.
  int rows = 0;
  while (map.regList()[rows].name[0] != '\0') ++rows;

  const int entries = in.ConsumeIntegralInRange(0, 48);
  for (int e = 0; e < entries && in.remaining_bytes() > 0; ++e) {
    kavro4::Xpx4RegMap::tpx4regcontent_s content;
    if (in.ConsumeBool()) {
      const tpx4reg_s& row = map.regList()[in.ConsumeIntegralInRange(0, rows - 1)];
      // The offset may equal row.count, so for a row at 0x100 with count 4 the addresses 0x100 to
      // 0x104 all occur.
      content.addr = static_cast<std::uint32_t>(row.addr + in.ConsumeIntegralInRange(0, row.count));
    } else {
      // The other half of entries take any 32-bit address, most of them outside the table.
      content.addr = in.ConsumeIntegral<std::uint32_t>();
    }
    // Data is 0 to 600 bytes long, or shorter when the input runs out.
    content.data = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 600));
    map.appendRegContent(content);
  }
  map.serializeRegContents();

  std::ostringstream os;
  // Both limits start at -2, so negative and zero limits reach the display code.
  const int maxEntries = in.ConsumeIntegralInRange(-2, 60);
  const int maxBytes = in.ConsumeIntegralInRange(-2, 600);
  map.displayRegContents(maxEntries, maxBytes, os);
  // One arbitrary int, negative or huge, serves as the index for both displays.
  const int index = in.ConsumeIntegral<int>();
  map.displayAllRegs(index, os);
  map.displayAllFields(index, os);

  std::string info;
  const std::string name = in.ConsumeRandomLengthString(48);
  // The same arbitrary string is tried as a register name and as a field name.
  map.selectRegister(name.c_str(), info);
  map.selectField(name.c_str(), info);
  map.selectRegister(in.ConsumeIntegral<int>(), info);
  const tpx4reg_s& row = map.regList()[in.ConsumeIntegralInRange(0, rows - 1)];
  // Both flags and the int argument are arbitrary, for a row drawn from the table.
  info = kavro4::Xpx4RegMap::regInfoString(&row, in.ConsumeBool(), in.ConsumeBool(),
                                           in.ConsumeIntegral<int>());
  return 0;
}
