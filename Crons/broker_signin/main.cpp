// Run-once job started by the scheduler: signs the admin broker account in on the web login page.
#include "Crons/broker_signin/signin.h"

int main() { return broker_signin::run_program(); }
