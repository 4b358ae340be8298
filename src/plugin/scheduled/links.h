// The command-chain links of the timed-task family: task commands, owner,
// deputy and super-admin lists, announcements and remote commands.
#pragma once

#include "plugin/scheduled/broadcasts.h"
#include "plugin/scheduled/remote_commands.h"
#include "plugin/scheduled/role_commands.h"
#include "plugin/scheduled/task_commands.h"
