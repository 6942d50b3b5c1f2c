#pragma once
// The batch commands, one line each: the toolbar command, what it does on each device (its
// BatchAction: operation, the operation its results are written as, result column and texts,
// the capability it needs, the call on Device, the question before it), its place
// in the toolbar, its enable rule, and its name, word, confirmation and help on the command
// line. The dispatcher, the command outcomes, the window's toolbar and menu, and kestrel-cli all
// read this table; a new batch command is a line here (view/batch_commands.cpp).

#include "operations/batch_action.h"
#include "view/command_outcome.h"

#include <initializer_list>
#include <span>

namespace kestrel {

struct BatchCommand {
    int id = 0;              ///< toolbar command (view/messages.h)
    BatchAction action;
    bool startsGroup = false; ///< a separator stands before it in the toolbar and the menu
    bool (*enabled)(const CommandConditions &) = nullptr;

    /// On the command line: one command per name; a pair of toolbar commands under one name
    /// takes an on/off word. The help of a name is on its first line in the table.
    struct Cli {
        const char *name = nullptr;
        const char *word = nullptr;     ///< "on" or "off"; null when the command takes no word
        int needsYesText = 0;           ///< said when --yes is missing; 0 when it needs none
        const char *synopsis = nullptr; ///< null on the second line of a name
        const char *description = nullptr;
        std::initializer_list<const char *> options;
        /// Its lines in the general usage; null: named on the usage's line of short commands.
        const char *usage = nullptr;
        int helpRank = 0;               ///< its place among the batch commands in the help
    } cli;
};

/// Every batch command, in toolbar order.
std::span<const BatchCommand> batchCommands();

/// The batch command of toolbar command `id`; null for another command.
const BatchCommand *findBatchCommand(int id);

/// The batch command called `name` on the command line with `word` (empty for a command that
/// takes none); null when there is none.
const BatchCommand *findBatchCommand(const QString &name, const QString &word);

/// The batch commands as the command line names them: the first line of each name, in the
/// order of the help.
std::vector<const BatchCommand *> cliBatchCommands();

/// The enable rule every batch command has: rows selected and no format being followed.
bool batchCommandEnabled(const CommandConditions &conditions);

} // namespace kestrel
