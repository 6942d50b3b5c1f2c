// The table of batch commands: one line per toolbar command, each complete, and the command
// line reaching every line by its name and word.

#include "view/batch_commands.h"

#include "view/messages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace kestrel;

TEST(BatchCommands, OneCompleteLinePerBatchToolbarCommandInToolbarOrder)
{
    std::vector<int> inToolbar;
    for (const int id : kToolbarCommands)
        if (findBatchCommand(id))
            inToolbar.push_back(id);
    std::vector<int> inTable;
    for (const BatchCommand &command : batchCommands())
        inTable.push_back(command.id);
    EXPECT_EQ(inTable, inToolbar);

    for (const BatchCommand &command : batchCommands()) {
        SCOPED_TRACE(command.id);
        const BatchAction &a = command.action;
        EXPECT_NE(a.operation, 0);
        EXPECT_NE(a.resultOperation, 0);
        EXPECT_TRUE(command.enabled);
        EXPECT_NE(actionObjectName(command.id), nullptr);
        if (a.hook == BatchHook::None) {
            ASSERT_TRUE(a.call) << "a plain command calls the device";
            EXPECT_NE(a.okText, 0);
            EXPECT_NE(a.failText, 0);
        }
        if (a.supported) {
            EXPECT_NE(a.notSupportedText, 0) << "a device without the capability is told why";
        }
        // Only a command that erases something asks, and then the command line needs --yes.
        EXPECT_EQ(a.question.asked(), command.cli.needsYesText != 0);
    }
}

TEST(BatchCommands, TheCommandLineReachesEveryLineByNameAndWord)
{
    std::set<std::string> names;
    for (const BatchCommand &command : batchCommands()) {
        SCOPED_TRACE(command.id);
        ASSERT_NE(command.cli.name, nullptr);
        names.insert(command.cli.name);
        const QString word = command.cli.word ? QLatin1String(command.cli.word) : QString();
        EXPECT_EQ(findBatchCommand(QLatin1String(command.cli.name), word), &command);
        if (command.cli.word != nullptr) {
            EXPECT_EQ(findBatchCommand(QLatin1String(command.cli.name), QString()), nullptr) << "the word is needed";
            EXPECT_EQ(findBatchCommand(QLatin1String(command.cli.name), QStringLiteral("maybe")), nullptr);
        }
    }
    // The help names each once, on the first line of its name.
    const std::vector<const BatchCommand *> named = cliBatchCommands();
    EXPECT_EQ(named.size(), names.size());
    for (const BatchCommand *command : named)
        EXPECT_NE(command->cli.synopsis, nullptr);
    EXPECT_EQ(findBatchCommand(QStringLiteral("search"), QString()), nullptr);
}
