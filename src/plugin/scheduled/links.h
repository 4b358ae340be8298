// The command-chain links of the timed-task family: task commands, owner,
// deputy and super-admin lists, announcements and remote commands.
#pragma once

#include "plugin/commands/remote_commands.h"
#include "plugin/commands/role_commands.h"
#include "plugin/commands/task_commands.h"
#include "plugin/scheduled/broadcasts.h"
