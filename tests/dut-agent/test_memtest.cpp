// The agent's memory check. The free memory it sees comes from the simulated
// DUT's sysconf (libsimdut.so, preloaded by CTest, SIMDUT_AVPHYS_BYTES), so
// each case chooses the area size exactly. A hook between the passes stands
// in for a faulty memory cell.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks.h"
#include "memTestHook.h"
#include "stdoutCapture.h"
#include "test.h"

static const int64_t PAGE = 4096;

// What the hook saw and is to do.
struct HookPlan {
  uint32_t corruptIndex;
  uint32_t corruptValue;
  bool corrupt;
  uint32_t countSeen;
  bool onlyEveryThirdWritten;  // checked after the write pass
  bool everyThirdIncremented;  // checked after the increment pass
};

static HookPlan plan;

static void observePass(volatile uint32_t *words, uint32_t count, MemTestPass_t pass) {
  plan.countSeen = count;
  bool ok = true;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t expected = 0;  // fresh memory reads as zero until the test writes it
    if (i % 3 == 0) expected = pass == MEM_TEST_PASS_WRITE ? i : i + 1;
    ok = ok && words[i] == expected;
  }
  if (pass == MEM_TEST_PASS_WRITE) {
    plan.onlyEveryThirdWritten = ok;
    return;
  }
  plan.everyThirdIncremented = ok;
  if (plan.corrupt && plan.corruptIndex < count) {
    words[plan.corruptIndex] = plan.corruptValue;
  }
}

class MemTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getenv("LD_PRELOAD")) << "run through CTest, with the simulated DUT's sysconf";
    memset(&plan, 0, sizeof plan);
    memTestHook = observePass;
  }
  void TearDown() override {
    memTestHook = nullptr;
    unsetenv("SIMDUT_AVPHYS_BYTES");
  }

  // Free memory as the simulated module reports it (whole pages).
  static int64_t setAvailable(int64_t bytes) {
    setenv("SIMDUT_AVPHYS_BYTES", std::to_string(bytes).c_str(), 1);
    int64_t available = (int64_t)sysconf(_SC_AVPHYS_PAGES) * (int64_t)sysconf(_SC_PAGESIZE);
    EXPECT_EQ(bytes / PAGE * PAGE, available);
    return available;
  }

  static std::string run(int64_t reserve, uint8_t *result) {
    StdoutCapture capture;
    stdoutCaptureBegin(&capture);
    memTest(reserve, result);
    return stdoutCaptureEnd(&capture);
  }
};

static std::string passLines(int64_t size) {
  return "Memtest " + std::to_string(size) + " bytes\nMemtest write\nMemtest increment\nMemtest read\n";
}

TEST_F(MemTestTest, AvailableEqualToTheReserveIsNotEnough) {
  int64_t available = setAvailable(64 * PAGE);
  uint8_t result = 0;
  EXPECT_EQ("Memtest failed - not enough memory\n", run(available, &result));
  EXPECT_EQ(TEST_RESULT_FAILED, result);
  EXPECT_EQ(0u, plan.countSeen);
}

TEST_F(MemTestTest, ReserveOneToThreeBytesBelowTestsNoWord) {
  int64_t available = setAvailable(64 * PAGE);
  for (int64_t size = 1; size <= 3; size++) {
    SCOPED_TRACE(size);
    plan.countSeen = 99;
    uint8_t result = 0;
    EXPECT_EQ(passLines(size) + "Memtest done\n", run(available - size, &result));
    EXPECT_EQ(TEST_RESULT_OK, result);
    EXPECT_EQ(0u, plan.countSeen) << "no word is visited";
  }
}

TEST_F(MemTestTest, SmallAreaPassesVisitingEveryThirdWord) {
  int64_t available = setAvailable(64 * PAGE);
  const int64_t size = 1003;  // 250 words and 3 untested bytes
  uint8_t result = 0;
  EXPECT_EQ(passLines(size) + "Memtest done\n", run(available - size, &result));
  EXPECT_EQ(TEST_RESULT_OK, result);
  EXPECT_EQ(250u, plan.countSeen);
  EXPECT_TRUE(plan.onlyEveryThirdWritten);
  EXPECT_TRUE(plan.everyThirdIncremented);
}

// The verdict comes from what the read pass finds in memory: a changed word
// at a visited index fails with the value read and the value expected, as
// signed numbers; a word between the visited ones is never looked at.
TEST_F(MemTestTest, ReadPassReportsTheFirstBadWord) {
  struct Case {
    uint32_t index;
    uint32_t value;
    const char *errorLine;  // null: the check passes
  };
  const Case cases[] = {
      {3, 5, "Memtest failed - read error 5 4\n"},
      {6, 0xFFFFFFFFu, "Memtest failed - read error -1 7\n"},
      {0, 0, "Memtest failed - read error 0 1\n"},
      {4, 99, nullptr},
  };
  int64_t available = setAvailable(64 * PAGE);
  const int64_t size = 400;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    memset(&plan, 0, sizeof plan);
    plan.corrupt = true;
    plan.corruptIndex = c.index;
    plan.corruptValue = c.value;
    uint8_t result = 0;
    std::string printed = run(available - size, &result);
    if (c.errorLine == nullptr) {
      EXPECT_EQ(passLines(size) + "Memtest done\n", printed);
      EXPECT_EQ(TEST_RESULT_OK, result);
    } else {
      EXPECT_EQ(passLines(size) + c.errorLine, printed);
      EXPECT_EQ(TEST_RESULT_FAILED, result);
    }
  }
}

// 2^32 words are beyond the 32-bit indices: the check fails outright rather
// than passing on a part of the area. Nothing is allocated (the hook never
// runs).
TEST_F(MemTestTest, AreaOfTwoToThe32WordsFails) {
  const int64_t reserve = 1000 * PAGE;
  const int64_t size = 4 * (int64_t(1) << 32);
  ASSERT_EQ(reserve + size, setAvailable(reserve + size));
  uint8_t result = 0;
  EXPECT_EQ("Memtest " + std::to_string(size) + " bytes\nMemtest failed - area too large\n",
            run(reserve, &result));
  EXPECT_EQ(TEST_RESULT_FAILED, result);
  EXPECT_EQ(0u, plan.countSeen);
}

// With the address space capped just above what the process already uses,
// the area cannot be had. Runs in a child so that the cap stays there.
TEST_F(MemTestTest, AreaThatCannotBeAllocatedFails) {
  if (getenv("QEMU_LD_PREFIX") != nullptr) {
    GTEST_SKIP() << "forked children spin under qemu-user emulation; left to the host run";
  }
  int64_t available = setAvailable(int64_t(1) << 30);
  int output[2];
  ASSERT_EQ(0, pipe(output));
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    close(output[0]);
    dup2(output[1], STDOUT_FILENO);
    static char stdoutBuffer[4096];
    setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);
    FILE *statm = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1) _exit(10);
    fclose(statm);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = (rlim_t)(pages * (unsigned long)PAGE + (64ul << 20));
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(11);
    uint8_t result = 0;
    memTest(available - (int64_t(512) << 20), &result);
    fflush(stdout);
    _exit(result == TEST_RESULT_FAILED ? 0 : 12);
  }
  close(output[1]);
  std::string printed;
  char chunk[256];
  ssize_t n;
  while ((n = read(output[0], chunk, sizeof chunk)) > 0) printed.append(chunk, (size_t)n);
  close(output[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ("Memtest 536870912 bytes\nMemtest failed - cannot allocate memory\n", printed);
}
