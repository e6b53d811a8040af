// Run-once job started by the scheduler: the day's trade charges to wallets and credits.
#include <exception>
#include <iostream>

#include "Crons/wallet_debit/billing.h"
#include "core/proc/proc.h"
#include "utils/store_links.h"

int main() {
  using wallet_debit::kProgram;
  try {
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
    int missed = wallet_debit::run(db, std::cout, std::cerr);
    std::cout.flush();
    lock.release();
    if (missed > 0) {
      std::cerr << kProgram << ": " << missed << " things not billed; a rerun today bills only those" << std::endl;
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << kProgram << ": " << e.what() << std::endl;
    return 1;
  }
}
