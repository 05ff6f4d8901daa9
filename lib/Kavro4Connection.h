// Client side of one KAVRO4 controller: channel, identity, controller
// registers, chips, data links, peripherals, shutdown and the log stream.
#ifndef KAVRO4_KAVRO4CONNECTION_H
#define KAVRO4_KAVRO4CONNECTION_H

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include <grpcpp/grpcpp.h>

#include "common.pb.h"
#include "control.grpc.pb.h"
#include "control.pb.h"
#include "peripheral.grpc.pb.h"
#include "peripheral.pb.h"

namespace kavro4 {

// One row of the controller register table.
struct kavro4reg_s {
  int addr;           // offset relative to the register base
  const char* name;   // upper case with underscores
  const char* descr;  // one-line description
};

// The date and time packed in the FPGA_BITFILE_DATE register, as
// "YYYY-MM-DD hh:mm:ss" (the fields are taken as they are, unchecked).
std::string bitfileDateText(uint32_t d);

// The connection to one controller. Every failed remote call writes one
// line "### Service::Method(detail): message" to the message stream given to
// the constructor; the stream must outlive the connection.
class Kavro4Connection {
 public:
  // Connects to `address` (":50051" is appended when it holds no colon) and
  // reads the controller's identity. Never throws: ask isConnected().
  Kavro4Connection(std::string address, std::ostream& os);
  ~Kavro4Connection();

  Kavro4Connection(const Kavro4Connection&) = delete;
  Kavro4Connection& operator=(const Kavro4Connection&) = delete;

  // True while the connection holds a channel that is ready; never starts a
  // connection attempt by itself.
  bool isConnected() const;
  // Drops the connection's channel reference; no remote call.
  void closeConnection();

  // ---- Controller registers, addressed by offset from the register base.
  bool readKavroReg(uint32_t offset, uint32_t* value);
  // mask 0: plain write; otherwise the controller modifies the masked bits.
  bool writeKavroReg(uint32_t offset, uint32_t value, uint32_t mask = 0);
  // Reads every register of the table in one call; keyed by the address
  // that the controller returns for each value.
  std::map<uint32_t, uint32_t> readKavroRegAll();

  // ---- Register table (process-wide selection of a "current" register).
  static const kavro4reg_s* selectKavroRegister(const char* name);
  static const kavro4reg_s* selectKavroRegister(int offset);
  // Exact name or unique name prefix; on failure `info` lists the
  // candidates (one name per line) and no register is selected.
  static bool selectKavroRegister(const char* name, std::string& info);
  // Any offset; one outside the table selects _undefReg. Always true.
  static bool selectKavroRegister(int offset, std::string& info);
  static std::string kavroRegInfoString(const kavro4reg_s* reg, bool verbose);
  // Writes every table row, one per line, to standard output.
  static void listAllKavroRegisters();
  static std::string kavroRegName();   // "" when none is selected
  static int kavroRegAddress();        // -1 when none is selected

  // ---- Pixel chips hosted by the controller (list read at connection).
  int numberOfChips() const;
  // Controller chip index of device number `devnr`: the idx of list entry
  // devnr, or devnr itself when the list holds no such entry.
  int chipIndex(int devnr) const;
  // Fields of list entry `i`; 0 for a position outside the list.
  uint32_t chipId(int i) const;
  int chipType(int i) const;
  int chipRevision(int i) const;

  bool resetChips();
  bool setChipClockDelay(uint32_t delay);
  uint32_t chipClockDelay();  // 0 on failure
  // Chip-board supply voltage; *volts is 0 unless the reading succeeded.
  bool readChipboardAdc(float* volts);
  // "stop", "restart", "shutdown" or "reboot".
  bool shutdownAction(std::string action);

  // ---- Data links of a chip (device number, mapped through chipIndex).
  bool config10GbE(int chip, std::string sourceIp, std::string destIp, int port);
  bool configOptical(int chip, uint32_t speed, uint32_t channels);
  bool configNone(int chip);
  bool getStreamConfig(kavro4::rpc::LinkConfigList* list);

  // ---- Controller log. A further openLogStream() cancels the stream that
  // is open and starts a new one on a fresh call context.
  void openLogStream();
  std::string readLogLine();  // "" at the end of the stream or before opening
  void closeLogStream();

  static constexpr uint32_t _regOffset = 0x43C00000;
  static kavro4reg_s _undefReg;
  static const kavro4reg_s* _pCurrentReg;

 protected:
  std::string _address;
  std::string _version;
  std::string _versionCommit;
  std::string _fwVersion;
  std::string _fwCommit;
  std::string _fpgaInfo;
  int64_t _serial;
  std::string _boardType;
  std::string _boardSerial;
  std::unique_ptr<kavro4::rpc::ControlInfo::Stub> _ctrlStub;
  std::unique_ptr<kavro4::rpc::Peripheral::Stub> _periphStub;
  std::unique_ptr<kavro4::rpc::DataStream::Stub> _dataStub;
  std::unique_ptr<grpc::ClientReader<kavro4::rpc::LogLine>> _logReader;
  // Context of the log stream; replaced by a fresh one at every open.
  std::unique_ptr<grpc::ClientContext> _logContext;
  std::ostream& _os;
  std::shared_ptr<grpc::Channel> _channel;
  kavro4::rpc::PixelChipList _chipList;

  // The diagnostic line of a failed call on the message stream:
  // "### <what>(<detail>): <message>".
  void reportFailure(const std::string& what, const std::string& detail,
                     const std::string& message);
  // The same line for a register call, whose detail is "addr=0x" and the
  // register offset or address: the stream is switched to hexadecimal for
  // the number only and back to decimal after it; width, fill and the
  // upper-case flag stay as the caller left them.
  void reportRegFailure(const std::string& what, uint32_t addr, const std::string& message);

 private:
  static std::string versionText(const kavro4::rpc::Version& v);
  // True for an OK status; otherwise writes the diagnostic line
  // "### <what>(<detail>): <message>" and gives false.
  bool checked(const grpc::Status& status, const char* what, const std::string& detail = "");
};

}  // namespace kavro4

#endif  // KAVRO4_KAVRO4CONNECTION_H
