// Appends usage reports to the ledger below $HOME as a serving program's chats do, for
// the tests of two processes sharing one ledger: `ledger_writer <tag> <count>`. The
// reports' sessions are "<tag>-0" up to "<tag>-<count - 1>", a few a millisecond, and
// the ledger is rewritten many times while the other process writes it too.
// Exits 0 when every report was taken and the last write succeeded.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "chat/UsageLedger.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string tag = argv[1];
  const int count = std::atoi(argv[2]);
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    deze::UsageRecord report;
    report.billing = "xai_direct";
    report.model = "m";
    report.promptTokens = 1;
    report.completionTokens = 1;
    report.session = tag + "-" + std::to_string(i);
    report.timestamp = std::time(nullptr);
    ok = deze::appendUsageRecord(report) && ok;
    // Written now and then as well as by the ledger's own writer, as a busy server's
    // reports are: many rewrites, each a chance to write over the other's.
    if (i % 10 == 9) ok = deze::flushUsageLedger() && ok;
    if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ok = deze::flushUsageLedger() && ok;
  return ok ? 0 : 1;
}
