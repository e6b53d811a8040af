// Run-once job started by the scheduler: the day's trade charges to wallets and credits.
// `wallet_debit [YYYY-MM-DD]`: the day to bill, today (India time) when none is given; a day that
// failed is billed by naming it, also after midnight.
#include <exception>
#include <iostream>
#include <optional>

#include "Crons/wallet_debit/billing.h"
#include "core/proc/proc.h"
#include "utils/store_links.h"

int main(int argc, char** argv) {
  using wallet_debit::kProgram;
  if (argc > 2) {
    std::cerr << "usage: " << kProgram << " [YYYY-MM-DD]" << std::endl;
    return 1;
  }
  try {
    std::optional<std::string> day;
    if (argc == 2) day = wallet_debit::billing_day(argv[1], core::clock::now());
    store_links::init();
    // Held by the kernel for the process: a second run waits for no one and charges nothing.
    const std::string path = store_links::setting("WALLET_DEBIT_LOCK_FILE", "/tmp/wallet_debit.lock");
    core::proc::LockFile lock;
    switch (lock.acquire(path)) {
      case core::proc::LockFile::Result::Acquired:
        break;
      case core::proc::LockFile::Result::HeldByOther:
        std::cerr << kProgram << ": another run holds " << path << "; nothing charged" << std::endl;
        return 1;
      case core::proc::LockFile::Result::Unsafe:
        std::cerr << kProgram << ": " << path << " is not a plain file of this user; nothing charged" << std::endl;
        return 1;
    }
    core::mongo::Database& db = store_links::Get_Mongo_Conn();
    const std::string billed = wallet_debit::run_times(core::clock::now(), day).current_date;
    int missed = wallet_debit::run(db, std::cout, std::cerr, billed);
    std::cout.flush();
    lock.release();
    if (missed > 0) {
      std::cerr << kProgram << ": " << missed << " things not billed on " << billed << "; \"" << kProgram << " "
                << billed.substr(0, 4) << "-" << billed.substr(5, 2) << "-" << billed.substr(8, 2)
                << "\" bills only those still missing" << std::endl;
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << kProgram << ": " << e.what() << std::endl;
    return 1;
  }
}
