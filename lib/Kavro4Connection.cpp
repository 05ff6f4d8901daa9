/*
 * Implements the client of one KAVRO4 controller over gRPC. The constructor opens the channel and
 * reads the version, firmware, serial, board and chip list. It creates the peripheral and
 * data-stream stubs only once the channel is ready, so methods needing those stubs return false on
 * a connection that never came up. Controller registers go through ControlInfo::RegMapAccess at
 * the table offset plus _regOffset, and a static register table with a process-wide current
 * selection serves lookup by name or offset. Failed calls reach the message stream through checked
 * and the report helpers, and the log stream keeps its own context, replaced at each open.
 */
#include "Kavro4Connection.h"

#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace kavro4 {

namespace {

// The controller's named FPGA registers, ended by a row with an empty name.
const kavro4reg_s KAVRO4_REG[] = {
    {0x000, "FIRMWARE_VERSION", "Firmware version register"},
    {0x004, "TRIGGER_CONTROL", "Trigger mode, reset, start/stop auto, etc"},
    {0x008, "TRIGGER_FREQUENCY", "Trigger frequency"},
    {0x00C, "TRIGGER_PERIOD", "Trigger period"},
    {0x010, "EXTERNAL_TRIGGER_COUNTER", "External trigger counter"},
    {0x014, "EXTERNAL_SHUTTER_COUNTER", "Frequency register"},
    {0x018, "FAN_CONTROL", "Fan speed control"},
    {0x01C, "FAN_READ", "Fan speed readback"},
    {0x020, "MAC_SRC1_MSB", "MSB bits (47 downto 16) of MAC address of first SFP (J33)"},
    {0x024, "MAC_SRC1_LSB", "LSB bits (15 downto 16) of MAC address of first SFP (J33)"},
    {0x028, "MAC_SRC2_MSB", "MSB bits (47 downto 16) of MAC address of second SFP (J34)"},
    {0x02C, "MAC_SRC2_LSB", "LSB bits (15 downto 0) of MAC address of second SFP (J34)"},
    {0x030, "MAC_DST1_MSB", "MSB bits (47 downto 16) of MAC address of PC connected to first SFP (J33)"},
    {0x034, "MAC_DST1_LSB", "LSB bits (15 downto 16) of the MAC address of PC connected to first SFP (J33)"},
    {0x038, "MAC_DST2_MSB", "MSB bits (47 downto 16) of the MAC address of PC connected to second SFP (J34)"},
    {0x03C, "MAC_DST2_LSB", "LSB bits (15 downto 0) of the MAC address of PC connected to second SFP (J34)"},
    {0x040, "IP_SRC1", "IP address of first SFP(J33)"},
    {0x044, "IP_SRC2", "IP address of second SFP(J34)"},
    {0x048, "IP_DST1", "IP address of PC connected to first SFP(J33)"},
    {0x04C, "IP_DST2", "IP address of PC connected to second SFP(J34)"},
    {0x050, "PORT_SRC1", "Port number of first SFP(J33)"},
    {0x054, "PORT_SRC2", "Port number of second SFP(J34)"},
    {0x058, "PORT_DST1", "Port number of PC connected to first SFP(J33)"},
    {0x05C, "PORT_DST2", "Port number of PC connected to second SFP(J34)"},
    {0x060, "SFP_CONFIG", "SFP configuration"},
    {0x064, "EMULATOR_CTRL", "Emulator control"},
    {0x068, "SC_TX_DATA", "Slowcontrol TX fifo interfaced, wr_en triggered by the strobe"},
    {0x06C, "SC_RX_DATA", "Slowcontrol RX fifo interfaced, rd_en triggered by the strobe"},
    {0x070, "SC_CTRL", "SC control"},
    {0x074, "SC_STATUS", "SC status"},
    {0x078, "DELAY_CONTROL", "Channel A and B delay 5ps increment"},
    {0x07C, "FPGA_BITFILE_DATE", "Firmware build date"},
    {0x080, "CH0_TRANSCEIVER_CONTROL_WRITE", "Chan-0 Transceiver Control (write)"},
    {0x084, "CH0_TRANSCEIVER_CONTROL_READ", "Chan-0 Transceiver Control (read)"},
    {0x088, "CH1_TRANSCEIVER_CONTROL_WRITE", "Chan-1 Transceiver Control (write)"},
    {0x08C, "CH1_TRANSCEIVER_CONTROL_READ", "Chan-1 Transceiver Control (read)"},
    {0x090, "SHUTTER_MONITOR", "Indicates the auto shutter is busy"},
    {0x094, "SHUTTER_COUNTER", "Number of shutters (also external)"},
    {0x098, "T0_SYNC_COUNTER", "Number of T0 syncs (also external)"},
    {0x09C, "SHUTTER_CONTROL", "Control of the shutter"},
    {0x0A0, "SHUTTER_FREQUENCY", "Shutter frequency in 25ns increments"},
    {0x0A4, "SHUTTER_PERIOD", "Shutter period in 25ns increments"},
    {0x0A8, "SHUTTER_NUMBER", "Number of shutter pulses"},
    {0x0AC, "FIRMWARE_INFO", "Bits indicating enabled firmware features: debug, linkspeed, WR, MPX4"},
    {0x300, "STATS_CONTROL", "Bitfields for controlling TPX4 packet statistics readout"},
    {0x304, "STATS_HITPACKET_COUNTER_LOW", "Pixel hit packet counter (low 32 bits)"},
    {0x308, "STATS_HITPACKET_COUNTER_HIGH", "Pixel hit packet counter (high 18 bits)"},
    {0x30C, "STATS_CTRLPACKET_COUNTER", "Control packet counter"},
    {0, "", ""},
};

// Offsets of the FIRMWARE_VERSION and FPGA_BITFILE_DATE rows of the table, read by the constructor
// to build _fpgaInfo.
const uint32_t FIRMWARE_VERSION_OFFSET = 0x000;
const uint32_t FPGA_BITFILE_DATE_OFFSET = 0x07C;

// Sensor name that readChipboardAdc asks of Peripheral::SenseNow; only the first data point of the
// reply is used.
const char* const ADC_SENSOR = "carrier/adc/volt";

}  // namespace

// Shared row handed out for an offset outside the table; each such selection overwrites its addr,
// so a pointer taken earlier shows the latest offset asked for.
kavro4reg_s Kavro4Connection::_undefReg = {0, "<undefined>", "<no descr>"};
// Process-wide current register, shared by every connection object; null means nothing is
// selected.
const kavro4reg_s* Kavro4Connection::_pCurrentReg = nullptr;

// Unpacks the fields by bit position: seconds in bits 0-5, minutes 6-11, hours 12-16, the year
// offset from 2000 in 17-22, month 23-26 and day 27-31. Month, day and the time fields are padded
// to two digits with zeros; the year is printed unpadded because the fill and width are set only
// after it.
std::string bitfileDateText(uint32_t d) {
  std::ostringstream oss;
  oss << (((d >> 17) & 0x3F) + 2000) << '-' << std::setfill('0') << std::setw(2)
      << ((d >> 23) & 0xF) << '-' << std::setw(2) << (d >> 27) << ' ' << std::setw(2)
      << ((d >> 12) & 0x1F) << ':' << std::setw(2) << ((d >> 6) & 0x3F) << ':'
      << std::setw(2) << (d & 0x3F);
  return oss.str();
}

// ---------------------------------------------------------------------------
// Connection and identity

Kavro4Connection::Kavro4Connection(std::string address, std::ostream& os)
    : _address(std::move(address)),
      _version("<disconnected>"),
      _fpgaInfo(""),
      _serial(0),
      _logContext(std::make_unique<grpc::ClientContext>()),
      _os(os) {
  // Appends the default port only when no colon is present: "host" becomes "host:50051", while
  // "host:1234" is left as it is.
  if (_address.find(':') == std::string::npos) _address += ":50051";

  // A gRPC channel does not connect until it is used, so the identity calls below are what drive
  // it towards READY; isConnected passes false and never starts an attempt itself.
  _channel = grpc::CreateChannel(_address, grpc::InsecureChannelCredentials());
  _ctrlStub = kavro4::rpc::ControlInfo::NewStub(_channel);

  // Each identity call below uses its own ClientContext, because a gRPC context serves a single
  // call.
  const kavro4::rpc::Empty& empty = kavro4::rpc::Empty::default_instance();
  kavro4::rpc::Version swVersion;
  kavro4::rpc::Version fwVersion;
  kavro4::rpc::Int64Value serial;
  // A failed call counts as an empty reply: a reply that failed to parse
  // may hold part of its fields, which are not to be shown.
  {
    grpc::ClientContext ctx;
    if (!_ctrlStub->GetVersion(&ctx, empty, &swVersion).ok()) swVersion.Clear();
  }
  {
    grpc::ClientContext ctx;
    if (!_ctrlStub->GetFirmwareVersion(&ctx, empty, &fwVersion).ok()) fwVersion.Clear();
  }
  {
    grpc::ClientContext ctx;
    if (!_ctrlStub->GetSerial(&ctx, empty, &serial).ok()) serial.Clear();
  }

  // Checked after the identity calls: if they left the channel not ready, the channel is dropped
  // and version, serial, board and chip list keep their defaults, and _periphStub and _dataStub
  // are never created.
  if (!isConnected()) {
    closeConnection();
    return;
  }

  _version = versionText(swVersion);
  _versionCommit = swVersion.commit_info();
  _fwVersion = versionText(fwVersion);
  _fwCommit = fwVersion.commit_info();

  // _fpgaInfo is filled only when both register reads succeed, the value in upper-case hex without
  // padding; a version value of 0x1A2B gives "0x1A2B  Date: " followed by the decoded date.
  // Otherwise _fpgaInfo stays empty.
  uint32_t fw = 0;
  uint32_t date = 0;
  if (readKavroReg(FIRMWARE_VERSION_OFFSET, &fw) && readKavroReg(FPGA_BITFILE_DATE_OFFSET, &date)) {
    std::ostringstream oss;
    oss << "0x" << std::uppercase << std::hex << fw << "  Date: " << bitfileDateText(date);
    _fpgaInfo = oss.str();
  }

  // A failed GetSerial was cleared above, so _serial is then 0.
  _serial = serial.value();

  {
    grpc::ClientContext ctx;
    kavro4::rpc::ChipBoardInfo board;
    if (!_ctrlStub->GetChipBoardInfo(&ctx, empty, &board).ok()) board.Clear();
    // Type and serial are empty strings when GetChipBoardInfo fails, since the reply was cleared.
    _boardType = board.type();
    _boardSerial = board.serial();
  }
  {
    grpc::ClientContext ctx;
    // This list is the only source for numberOfChips, chipIndex and the chip field getters; no
    // method here reads it again.
    if (!_ctrlStub->GetPixelChipInfo(&ctx, empty, &_chipList).ok()) _chipList.Clear();
  }

  // Created last, so their presence marks a connection that was ready during construction.
  _periphStub = kavro4::rpc::Peripheral::NewStub(_channel);
  _dataStub = kavro4::rpc::DataStream::NewStub(_channel);
}

// Drops the channel first, then cancels any open log stream before releasing its reader;
// _logContext itself is released after this body with the other members.
Kavro4Connection::~Kavro4Connection() {
  if (isConnected()) closeConnection();
  // An open log stream is cancelled before its reader and context go.
  if (_logReader) _logContext->TryCancel();
  _logReader.reset();
}

bool Kavro4Connection::isConnected() const {
  // _channel is null after closeConnection, so a closed connection answers false without asking
  // gRPC.
  return _channel && _channel->GetState(false) == GRPC_CHANNEL_READY;
}

void Kavro4Connection::closeConnection() {
  // Only the channel and the version text are reset; the other identity fields and the chip list
  // keep their values.
  _channel.reset();
  _version = "<disconnected>";
}

// For product "ctl", version 1.2.3 and build date "B" this gives "'ctl' Version 1.2.3, Build: B".
std::string Kavro4Connection::versionText(const kavro4::rpc::Version& v) {
  std::ostringstream oss;
  oss << "'" << v.product() << "' Version " << v.majr() << "." << v.minr() << "." << v.patch()
      << ", Build: " << v.build_date();
  return oss.str();
}

bool Kavro4Connection::checked(const grpc::Status& status, const char* what,
                               const std::string& detail) {
  if (status.ok()) return true;
  reportFailure(what, detail, status.error_message());
  return false;
}

void Kavro4Connection::reportFailure(const std::string& what, const std::string& detail,
                                     const std::string& message) {
  // An empty detail still prints the parentheses, as in "### DataStream::ConfigNone(): message".
  _os << "### " << what << "(" << detail << "): " << message << std::endl;
}

void Kavro4Connection::reportRegFailure(const std::string& what, uint32_t addr,
                                        const std::string& message) {
  _os << "### " << what << "(addr=0x" << std::hex << addr << std::dec << "): " << message
      << std::endl;
}

// ---------------------------------------------------------------------------
// Controller registers

bool Kavro4Connection::readKavroReg(uint32_t offset, uint32_t* value) {
  // Sends a one-item READ at offset + _regOffset, so offset 0x07C goes out as 0x43C0007C; the
  // failure line shows the offset, not the address sent.
  grpc::ClientContext ctx;
  kavro4::rpc::RegMapActionList request;
  kavro4::rpc::RegMapValueList reply;
  kavro4::rpc::RegMapAction* action = request.add_items();
  action->set_oper(kavro4::rpc::READ);
  action->set_addr(offset + _regOffset);

  grpc::Status status = _ctrlStub->RegMapAccess(&ctx, request, &reply);
  // An OK reply with no items is turned into a failure so items(0) is never read from an empty
  // list; only the first item of a longer reply is used.
  if (status.ok() && reply.items_size() == 0) {
    status = grpc::Status(grpc::StatusCode::INTERNAL, "reply held no value");
  }
  if (!status.ok()) {
    reportRegFailure("ControlInfo::RegMapAccess", offset, status.error_message());
    // On any failure a non-null value is set to 0.
    if (value) *value = 0;
    return false;
  }
  if (value) *value = reply.items(0).value();
  return true;
}

bool Kavro4Connection::writeKavroReg(uint32_t offset, uint32_t value, uint32_t mask) {
  grpc::ClientContext ctx;
  kavro4::rpc::RegMapActionList request;
  kavro4::rpc::RegMapValueList reply;
  kavro4::rpc::RegMapAction* action = request.add_items();
  // A mask of 0 selects a plain WRITE and any other mask a MODIFY, so a modify with an empty mask
  // cannot be requested.
  if (mask == 0) {
    action->set_oper(kavro4::rpc::WRITE);
  } else {
    action->set_oper(kavro4::rpc::MODIFY);
    action->set_mask(mask);
  }
  action->set_addr(offset + _regOffset);
  action->set_value(value);

  grpc::Status status = _ctrlStub->RegMapAccess(&ctx, request, &reply);
  if (!status.ok()) {
    reportRegFailure("ControlInfo::RegMapAccess", offset, status.error_message());
    return false;
  }
  // Success depends on the status alone; the reply items are not looked at.
  return true;
}

std::map<uint32_t, uint32_t> Kavro4Connection::readKavroRegAll() {
  grpc::ClientContext ctx;
  kavro4::rpc::RegMapActionList request;
  kavro4::rpc::RegMapValueList reply;
  std::map<uint32_t, uint32_t> result;

  int requested = 0;
  // One READ per table row in table order, all in a single request; the row with an empty name
  // ends the loop.
  for (const kavro4reg_s* reg = KAVRO4_REG; reg->name[0] != '\0'; ++reg) {
    kavro4::rpc::RegMapAction* action = request.add_items();
    action->set_oper(kavro4::rpc::READ);
    action->set_addr(static_cast<uint32_t>(reg->addr) + _regOffset);
    ++requested;
  }

  grpc::Status status = _ctrlStub->RegMapAccess(&ctx, request, &reply);
  // A failed call empties the reply, so the count check below then reports 0 values and an empty
  // map is returned.
  if (!checked(status, "ControlInfo::RegMapAccess")) reply.Clear();
  if (reply.items_size() != requested) {
    _os << "### readKavroRegAll(): received " << reply.items_size() << " values, expected "
        << requested << std::endl;
  }
  for (const kavro4::rpc::RegMapValue& item : reply.items()) {
    // emplace keeps the first value when the controller returns the same address twice.
    result.emplace(item.addr(), item.value());
  }
  return result;
}

// ---------------------------------------------------------------------------
// Register table

const kavro4reg_s* Kavro4Connection::selectKavroRegister(const char* name) {
  // Exact, case-sensitive match only; the int overload likewise finds only offsets listed in the
  // table.
  if (name == nullptr) return nullptr;
  for (const kavro4reg_s* reg = KAVRO4_REG; reg->name[0] != '\0'; ++reg) {
    if (std::strcmp(reg->name, name) == 0) return reg;
  }
  return nullptr;
}

const kavro4reg_s* Kavro4Connection::selectKavroRegister(int offset) {
  for (const kavro4reg_s* reg = KAVRO4_REG; reg->name[0] != '\0'; ++reg) {
    if (reg->addr == offset) return reg;
  }
  return nullptr;
}

bool Kavro4Connection::selectKavroRegister(const char* name, std::string& info) {
  // Exact match first; prefixes are tried only when it fails. "FAN" matches FAN_CONTROL and
  // FAN_READ, so count is 2 and info lists both, while "FIRMWARE_V" matches FIRMWARE_VERSION alone
  // and selects it. An empty name is a prefix of every row and so lists them all.
  _pCurrentReg = selectKavroRegister(name);
  if (_pCurrentReg == nullptr) {
    std::string candidates;
    int count = 0;
    if (name != nullptr) {
      const size_t len = std::strlen(name);
      for (const kavro4reg_s* reg = KAVRO4_REG; reg->name[0] != '\0'; ++reg) {
        if (std::strncmp(reg->name, name, len) == 0) {
          _pCurrentReg = reg;
          candidates += reg->name;
          candidates += '\n';
          ++count;
        }
      }
    }
    // No match, including a null name, leaves info empty, and several matches leave the list of
    // names; in both cases the selection is cleared.
    if (count != 1) {
      info = candidates;
      _pCurrentReg = nullptr;
      return false;
    }
  }
  info = kavroRegInfoString(_pCurrentReg, true);
  return true;
}

bool Kavro4Connection::selectKavroRegister(int offset, std::string& info) {
  _pCurrentReg = selectKavroRegister(offset);
  if (_pCurrentReg == nullptr) {
    // An offset outside the table still selects something: the shared undefined row with addr set
    // to the offset asked for.
    _undefReg.addr = offset;
    _pCurrentReg = &_undefReg;
  }
  info = kavroRegInfoString(_pCurrentReg, true);
  return true;
}

std::string Kavro4Connection::kavroRegInfoString(const kavro4reg_s* reg, bool verbose) {
  if (reg == nullptr) return "";
  std::ostringstream oss;
  const uint32_t offset = static_cast<uint32_t>(reg->addr);
  // Verbose gives "name=FAN_READ address=0x001C \"Fan speed readback\""; the short form pads the
  // name to 24 columns, then " 0x001C" and the description. setw is a minimum, so offsets above
  // 0xFFFF print more than four digits.
  if (verbose) {
    oss << "name=" << reg->name << " address=0x";
  } else {
    oss << std::left << std::setw(24) << std::setfill(' ') << reg->name << std::right << " 0x";
  }
  oss << std::uppercase << std::hex << std::setw(4) << std::setfill('0') << offset << " \""
      << reg->descr << "\"";
  return oss.str();
}

void Kavro4Connection::listAllKavroRegisters() {
  for (const kavro4reg_s* reg = KAVRO4_REG; reg->name[0] != '\0'; ++reg) {
    // Writes to standard output, not to a connection's message stream, since the method is static.
    std::cout << kavroRegInfoString(reg, false) << std::endl;
  }
}

std::string Kavro4Connection::kavroRegName() {
  return _pCurrentReg ? std::string(_pCurrentReg->name) : std::string();
}

// For the undefined row this is the offset last given to selectKavroRegister(int, info).
int Kavro4Connection::kavroRegAddress() { return _pCurrentReg ? _pCurrentReg->addr : -1; }

// ---------------------------------------------------------------------------
// Chips

int Kavro4Connection::numberOfChips() const { return _chipList.items_size(); }

int Kavro4Connection::chipIndex(int devnr) const {
  // With a list whose second entry has idx 3, devnr 1 gives 3; on a two-chip list devnr 5 is
  // returned unchanged.
  if (devnr >= 0 && devnr < numberOfChips()) return static_cast<int>(_chipList.items(devnr).idx());
  return devnr;
}

uint32_t Kavro4Connection::chipId(int i) const {
  if (i < 0 || i >= numberOfChips()) return 0;
  return _chipList.items(i).chip_id();
}

int Kavro4Connection::chipType(int i) const {
  if (i < 0 || i >= numberOfChips()) return 0;
  return _chipList.items(i).type();
}

int Kavro4Connection::chipRevision(int i) const {
  if (i < 0 || i >= numberOfChips()) return 0;
  return _chipList.items(i).revision();
}

bool Kavro4Connection::resetChips() {
  grpc::ClientContext ctx;
  kavro4::rpc::Empty reply;
  grpc::Status status =
      _ctrlStub->ResetPixelChips(&ctx, kavro4::rpc::Empty::default_instance(), &reply);
  return checked(status, "ControlInfo::ResetPixelChips");
}

bool Kavro4Connection::setChipClockDelay(uint32_t delay) {
  grpc::ClientContext ctx;
  kavro4::rpc::UInt32Value request;
  kavro4::rpc::Empty reply;
  request.set_value(delay);
  grpc::Status status = _ctrlStub->SetPixelChipClockDelay(&ctx, request, &reply);
  return checked(status, "ControlInfo::SetPixelChipClockDelay");
}

uint32_t Kavro4Connection::chipClockDelay() {
  grpc::ClientContext ctx;
  kavro4::rpc::UInt32Value reply;
  grpc::Status status =
      _ctrlStub->GetPixelChipClockDelay(&ctx, kavro4::rpc::Empty::default_instance(), &reply);
  // A return of 0 is both the failure value and a possible delay; only the diagnostic line tells
  // them apart.
  return checked(status, "ControlInfo::GetPixelChipClockDelay") ? reply.value() : 0;
}

bool Kavro4Connection::readChipboardAdc(float* volts) {
  // *volts is zeroed before any check, so every false return leaves it 0.
  if (volts) *volts = 0.0f;
  // _periphStub exists only if the constructor found the channel ready; this return writes no
  // diagnostic line.
  if (!_periphStub) return false;
  grpc::ClientContext ctx;
  kavro4::rpc::StringList request;
  kavro4::rpc::DataPointList reply;
  request.add_items(ADC_SENSOR);
  grpc::Status status = _periphStub->SenseNow(&ctx, request, &reply);
  if (!checked(status, "Peripheral::SenseNow")) return false;
  // An OK reply with no data points also counts as failure, without a diagnostic line.
  if (reply.items_size() == 0) return false;
  if (volts) *volts = reply.items(0).value().float_value();
  return true;
}

bool Kavro4Connection::shutdownAction(std::string action) {
  kavro4::rpc::ShutdownRequest request;
  // Only these four exact, lower-case words are accepted; anything else is reported and no call is
  // made.
  if (action == "stop") {
    request.set_action(kavro4::rpc::STOP_SERVICE);
  } else if (action == "restart") {
    request.set_action(kavro4::rpc::RESTART_SERVICE);
  } else if (action == "shutdown") {
    request.set_action(kavro4::rpc::SHUTDOWN);
  } else if (action == "reboot") {
    request.set_action(kavro4::rpc::REBOOT);
  } else {
    _os << "### Unknown 'action' identifier: " << action << std::endl;
    return false;
  }
  grpc::ClientContext ctx;
  kavro4::rpc::Empty reply;
  grpc::Status status = _ctrlStub->Shutdown(&ctx, request, &reply);
  // The action word becomes the detail of the diagnostic line.
  return checked(status, "ControlInfo::Shutdown", action);
}

// ---------------------------------------------------------------------------
// Data links

bool Kavro4Connection::config10GbE(int chip, std::string sourceIp, std::string destIp, int port) {
  // The device number is mapped to the controller's chip index; without _dataStub, on a connection
  // that never became ready, false comes back without a diagnostic.
  const int idx = chipIndex(chip);
  if (!_dataStub) return false;
  grpc::ClientContext ctx;
  kavro4::rpc::XGbeConfig request;
  kavro4::rpc::Empty reply;
  request.set_idx(static_cast<uint32_t>(idx));
  // Only the primary link is filled in.
  request.set_ignorelockstate(false);
  kavro4::rpc::XGbeLinkConfig* primary = request.mutable_primary();
  primary->set_source_ip(sourceIp);
  primary->set_dest_ip(destIp);
  primary->set_port(static_cast<uint32_t>(port));
  grpc::Status status = _dataStub->ConfigXGbe(&ctx, request, &reply);
  return checked(status, "DataStream::ConfigXGbe");
}

bool Kavro4Connection::configOptical(int chip, uint32_t speed, uint32_t channels) {
  const int idx = chipIndex(chip);
  if (!_dataStub) return false;
  grpc::ClientContext ctx;
  kavro4::rpc::OpticalLinkConfig request;
  kavro4::rpc::Empty reply;
  request.set_idx(static_cast<uint32_t>(idx));
  // The integer speed is sent converted to a float.
  request.set_link_speed(static_cast<float>(speed));
  request.set_channels(channels);
  grpc::Status status = _dataStub->ConfigOptical(&ctx, request, &reply);
  return checked(status, "DataStream::ConfigOptical");
}

bool Kavro4Connection::configNone(int chip) {
  const int idx = chipIndex(chip);
  if (!_dataStub) return false;
  grpc::ClientContext ctx;
  kavro4::rpc::ChipIndex request;
  kavro4::rpc::Empty reply;
  request.set_idx(static_cast<uint32_t>(idx));
  grpc::Status status = _dataStub->ConfigNone(&ctx, request, &reply);
  return checked(status, "DataStream::ConfigNone");
}

bool Kavro4Connection::getStreamConfig(kavro4::rpc::LinkConfigList* list) {
  // A null list is refused without making a call.
  if (!_dataStub || list == nullptr) return false;
  grpc::ClientContext ctx;
  grpc::Status status = _dataStub->GetConfig(&ctx, kavro4::rpc::Empty::default_instance(), list);
  return checked(status, "DataStream::GetConfig");
}

// ---------------------------------------------------------------------------
// Controller log

void Kavro4Connection::openLogStream() {
  if (_logReader) {
    // A context serves one call only: drop the old stream with its context.
    _logContext->TryCancel();
    _logReader.reset();
  }
  // Every open gets a fresh context, since the cancelled one cannot carry a new call.
  _logContext = std::make_unique<grpc::ClientContext>();
  _logReader = _ctrlStub->GetLogging(_logContext.get(), kavro4::rpc::Empty::default_instance());
}

std::string Kavro4Connection::readLogLine() {
  // Returns "" before any open and at the end of the stream, and also for a log line whose text is
  // empty.
  if (!_logReader) return "";
  kavro4::rpc::LogLine line;
  if (!_logReader->Read(&line)) return "";
  return line.text();
}

// Cancels the call but keeps the reader and context; the next openLogStream or the destructor
// releases them.
void Kavro4Connection::closeLogStream() { _logContext->TryCancel(); }

}  // namespace kavro4
