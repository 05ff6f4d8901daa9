// The command-line frame that every controller program shares: options -h,
// -v and -c, the predefined controller addresses, the missing-address and
// connection-failure messages, and how option arguments are read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cmdline.h"
#include "tool_run.h"

namespace {

using testsupport::Ran;
using testsupport::runTool;
using testsupport::toolPath;

// Number parsing of option arguments: what the C library's scanf conversions
// accept is accepted, but a number too large for its type never wraps into
// an accepted value.
struct UintCase {
  // Option argument exactly as typed; leading blanks and a sign are part of what is being tested.
  const char* text;
  int base;
  NumParse expected;
  // Compared only when expected is Ok; for any other outcome the output variable must still hold
  // its starting value.
  std::uint32_t value;
};

class ParseUint32 : public ::testing::TestWithParam<UintCase> {};

// Both checks stream the input text so a failing case names itself in the gtest output.
TEST_P(ParseUint32, ReadsLikeScanfWithoutSilentOverflow) {
  const UintCase& c = GetParam();
  // Starting at 12345 shows up a parse that writes its output even though it reports a failure;
  // that value must survive every NoNumber and OutOfRange case.
  std::uint32_t value = 12345;
  EXPECT_EQ(parse_uint32(c.text, c.base, &value), c.expected) << '"' << c.text << '"';
  EXPECT_EQ(value, c.expected == NumParse::Ok ? c.value : 12345u) << '"' << c.text << '"';
}

// Worked cases: "-1" wraps to 4294967295 as scanf's unsigned conversion does, and "-4294967295"
// gives 2^32 - 4294967295 = 1. "-4294967296" and "4294967296" are OutOfRange because their size
// needs 33 bits. "4294967301" is 2^32 + 5, so a parse that dropped the high bits would give 5; the
// case requires OutOfRange instead. Trailing text such as "3abc" or "12g" ends the number without
// an error. Base 16 takes an optional 0x or 0X prefix and digits in either case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUint32,
    ::testing::Values(UintCase{"5", 10, NumParse::Ok, 5}, UintCase{"  7", 10, NumParse::Ok, 7},
                      UintCase{"+3", 10, NumParse::Ok, 3}, UintCase{"3abc", 10, NumParse::Ok, 3},
                      UintCase{"-1", 10, NumParse::Ok, 4294967295u},
                      UintCase{"-40", 10, NumParse::Ok, 4294967256u},
                      UintCase{"-0", 10, NumParse::Ok, 0},
                      UintCase{"4294967295", 10, NumParse::Ok, 4294967295u},
                      UintCase{"4294967296", 10, NumParse::OutOfRange, 0},
                      UintCase{"4294967301", 10, NumParse::OutOfRange, 0},
                      UintCase{"-4294967295", 10, NumParse::Ok, 1},
                      UintCase{"-4294967296", 10, NumParse::OutOfRange, 0},
                      UintCase{"99999999999999999999999", 10, NumParse::OutOfRange, 0},
                      UintCase{"", 10, NumParse::NoNumber, 0},
                      UintCase{"  ", 10, NumParse::NoNumber, 0},
                      UintCase{"x5", 10, NumParse::NoNumber, 0},
                      UintCase{"- 5", 10, NumParse::NoNumber, 0},
                      UintCase{"0x00FF", 16, NumParse::Ok, 255},
                      UintCase{"ffff", 16, NumParse::Ok, 0xFFFF},
                      UintCase{"FfFf", 16, NumParse::Ok, 0xFFFF},
                      UintCase{"0X10", 16, NumParse::Ok, 16},
                      UintCase{"12g", 16, NumParse::Ok, 0x12},
                      UintCase{"100000000", 16, NumParse::OutOfRange, 0},
                      UintCase{"-1", 16, NumParse::Ok, 0xFFFFFFFFu},
                      UintCase{"g", 16, NumParse::NoNumber, 0}));

// Signed counterpart of UintCase; there is no base field because parse_int is only called with
// decimal text here.
struct IntCase {
  const char* text;
  NumParse expected;
  int value;
};

class ParseInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(ParseInt, ReadsLikeScanfWithoutSilentOverflow) {
  const IntCase& c = GetParam();
  int value = 12345;
  EXPECT_EQ(parse_int(c.text, &value), c.expected) << '"' << c.text << '"';
  EXPECT_EQ(value, c.expected == NumParse::Ok ? c.value : 12345) << '"' << c.text << '"';
}

// "80:90" stops at the colon and reads 80. "4295032832" is 2^32 + 65536, so keeping only the low
// 32 bits would give 65536; it must be OutOfRange. INT_MIN is written as -2147483647 - 1 because
// the literal 2147483648 does not fit in int before it is negated.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseInt,
    ::testing::Values(IntCase{"8192", NumParse::Ok, 8192}, IntCase{" -7", NumParse::Ok, -7},
                      IntCase{"+9", NumParse::Ok, 9}, IntCase{"80:90", NumParse::Ok, 80},
                      IntCase{"2147483647", NumParse::Ok, 2147483647},
                      IntCase{"-2147483648", NumParse::Ok, -2147483647 - 1},
                      IntCase{"2147483648", NumParse::OutOfRange, 0},
                      IntCase{"4295032832", NumParse::OutOfRange, 0},
                      IntCase{"-2147483649", NumParse::OutOfRange, 0},
                      IntCase{"99999999999999999999999", NumParse::OutOfRange, 0},
                      IntCase{"", NumParse::NoNumber, 0}, IntCase{"abc", NumParse::NoNumber, 0}));

// What differs between the programs in the shared frame.
struct Program {
  const char* name;
  const char* versionLine;
  const char* missingAddress;
  // Only linkshow sets this; for the others stdout stays empty when getopt rejects an option.
  bool usageOnBadOption;  // prints its usage text when getopt refuses an option
};

// Makes gtest print just the program name for a failing parameter instead of a dump of the
// struct's bytes.
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// linkshow differs from the others in its missing-address wording, which says "(-c)" rather than
// "(option -c)", and in printing usage on a refused option.
const Program kPrograms[] = {
    {"pktcount", "Version 24091900\n", "### Provide a KAVRO4 controller address (option -c)\n",
     false},
    {"tenglink", "Version 24100500\n", "### Provide a KAVRO4 controller address (option -c)\n",
     false},
    {"linkshow", "Version 22110700\n", "### Provide a KAVRO4 controller address (-c)\n", true},
    {"fibrelink", "Version 25070700\n", "### Provide a KAVRO4 controller address (option -c)\n",
     false},
};

// Exact stdout for a -c index outside the table. It lists the six entries 0 to 5 and then the
// range error. Entry 2 comes from the KAVRO4_CTRL_ADDR_2 macro so that the expectation follows
// however the build defines it.
const char kSelectListing[] =
    "Select one of:\n"
    "  0 = 192.168.1.10\n"
    "  1 = 192.168.100.10\n"
    "  2 = " KAVRO4_CTRL_ADDR_2 "\n"
    "  3 = 192.168.1.11\n"
    "  4 = 192.168.199.10\n"
    "  5 = 127.0.0.1\n"
    "### -c: argument not in range (0..5)\n";

class Frame : public ::testing::TestWithParam<Program> {
 protected:
  // Runs the program with -h on each call, so a comparison uses the live usage text rather than a
  // copy kept in the test.
  std::string usage() {
    // The usage text is whatever -h prints; its exact wording is checked by
    // each program's own tests.
    return runTool(GetParam().name, {"-h"}).out;
  }
};

TEST_P(Frame, VersionLine) {
  EXPECT_TRUE(Ran(runTool(GetParam().name, {"-v"}), 0, GetParam().versionLine));
}

// Only checks that the listing appears somewhere in the help output; << r prints the whole run
// result when the search fails.
TEST_P(Frame, HelpListsThePredefinedAddresses) {
  const auto r = runTool(GetParam().name, {"-h"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.out.find("or select by index number from this predefined list:\n" +
                       testsupport::ctrlAddrListing(GetParam().name == std::string("tenglink")
                                                        ? 17
                                                        : 15)),
            std::string::npos)
      << r;
}

TEST_P(Frame, MissingAddressIsAnErrorAndNoConnectionIsTried) {
  // With no -c at all the program must exit 1 after printing only its own message, with no
  // connection failure line after it.
  EXPECT_TRUE(Ran(runTool(GetParam().name, {}), 1, GetParam().missingAddress));
}

TEST_P(Frame, UnreachableControllerIsNamedAsSelected) {
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
  // The port given with -c is echoed in the failure message exactly as typed.
  EXPECT_TRUE(Ran(runTool(GetParam().name, {"-c", closed}), 1,
                  "### Failed to connect to KAVRO4-CTRL @ " + closed + "\n"));
  // Without a port the default one is tried, but not shown.
  EXPECT_TRUE(Ran(runTool(GetParam().name, {"-c", "127.0.0.3"}), 1,
                  "### Failed to connect to KAVRO4-CTRL @ 127.0.0.3\n"));
}

// Options act one by one as getopt returns them, so output can come before a later option stops
// the run.
TEST_P(Frame, OptionsAreHandledInCommandLineOrder) {
  const std::string name = GetParam().name;
  const std::string version = GetParam().versionLine;
  // An index form of -c before -v has already printed its line; -v ends the
  // program before the bad -c after it is looked at.
  EXPECT_TRUE(Ran(runTool(name, {"-c", "1", "-v", "-c", "6"}), 0,
                  "KAVRO4 Controller @ 192.168.100.10\n" + version));
  // Each index form prints its own line; -h also ends the program.
  EXPECT_TRUE(Ran(runTool(name, {"-c", "2", "-c5", "-h"}), 0,
                  "KAVRO4 Controller @ " KAVRO4_CTRL_ADDR_2 "\nKAVRO4 Controller @ 127.0.0.1\n" +
                      usage()));
  // A dotted address prints nothing.
  EXPECT_TRUE(Ran(runTool(name, {"-c", "10.0.0.7", "-v"}), 0, version));
}

// The index goes through the same unsigned reading as parse_uint32: "3abc" stops at the letters
// and reads 3, and " +0" skips the blank and the sign and reads 0.
TEST_P(Frame, IndexIsReadAsAnUnsignedNumber) {
  const std::string name = GetParam().name;
  const std::string version = GetParam().versionLine;
  EXPECT_TRUE(Ran(runTool(name, {"-c", "3abc", "-v"}), 0,
                  "KAVRO4 Controller @ 192.168.1.11\n" + version));
  EXPECT_TRUE(Ran(runTool(name, {"-c", " +0", "-v"}), 0,
                  "KAVRO4 Controller @ 192.168.1.10\n" + version));
}

TEST_P(Frame, IndexOutsideTheTableListsTheTable) {
  const std::string name = GetParam().name;
  // "-1" wraps to 4294967295, which is past 5. "4294967301" would truncate to the valid index 5,
  // so listing the table for it shows that overflow is reported and not truncated. In every case
  // the run exits 1 before the trailing -v takes effect.
  for (const char* index : {"6", "-1", "4294967296", "4294967301", "99999999999999999999"})
    EXPECT_TRUE(Ran(runTool(name, {"-c", index, "-v"}), 1, kSelectListing)) << index;
}

TEST_P(Frame, IndexThatIsNoNumberIsAnArgumentError) {
  const std::string name = GetParam().name;
  // These give NoNumber from the parser, which has its own message, separate from the out-of-range
  // table listing.
  for (const char* index : {"abc", "", "x1"})
    EXPECT_TRUE(Ran(runTool(name, {"-c", index, "-v"}), 1, "### -c: error in argument\n"))
        << index;
}

TEST_P(Frame, OptionRefusedByGetoptIsAnError) {
  const std::string name = GetParam().name;
  // Usage text is expected on stdout only for programs that print it when an option is refused;
  // the others must print nothing there.
  const std::string stdoutText = GetParam().usageOnBadOption ? usage() : "";
  // getopt's diagnostic carries the program path as it was run, so the expectation is built from
  // toolPath.
  EXPECT_TRUE(Ran(runTool(name, {"-x", "-v"}), 1, stdoutText,
                  toolPath(name) + ": invalid option -- 'x'\n"));
  EXPECT_TRUE(Ran(runTool(name, {"-c"}), 1, stdoutText,
                  toolPath(name) + ": option requires an argument -- 'c'\n"));
}

// The generator names each test instance after its program; those names are plain identifiers, as
// gtest requires.
INSTANTIATE_TEST_SUITE_P(Programs, Frame, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
