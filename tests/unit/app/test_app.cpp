#include <gtest/gtest.h>

#include "app/Instance.h"
#include "console/ConsoleModel.h"
#include "core/MessageLoop.h"
#include "core/VDDefs.h"

TEST(Instance, SanitizedNamesStayInTheDirectoryAndStayDistinct) {
  EXPECT_EQ(sanitizeInstanceName("Corvane"), "Corvane");
  EXPECT_EQ(sanitizeInstanceName("../etc/passwd").find('/'), std::string::npos);
  EXPECT_EQ(sanitizeInstanceName("..").find('.'), std::string::npos);
  EXPECT_NE(sanitizeInstanceName("a b"), sanitizeInstanceName("a_b"));
  EXPECT_EQ(sanitizeInstanceName(""), "_");
}

TEST(ConsoleModel, LogBoxNeverHoldsMoreThan501Lines) {
  tConsoleModel m;
  for (int i = 0; i < 500; ++i) m.appendLogLine("l" + std::to_string(i));
  m.appendLogLine("line 501");
  EXPECT_EQ(m.logBox().size(), 501u);
  m.appendLogLine("line 502");
  auto box = m.logBox();
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0], "line 502");
}

TEST(ConsoleModel, AppMsgPostsReachTheBox) {
  tMessageLoop loop;
  tConsoleModel m;
  m.attach(loop);
  loop.start();
  loop.post(WM_APPMSG, 5, std::string("hello"));
  loop.stop();
  auto box = m.logBox();
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0], "hello");
}

#include "core/App.h"

TEST(KeepAliveBeat, FirstAfter21SecondsThenEvery20) {
  tKeepAliveBeat beat;
  std::vector<int> fired;
  for (int second = 1; second <= 81; ++second)
    if (beat.tick()) fired.push_back(second);
  EXPECT_EQ(fired, (std::vector<int>{21, 41, 61, 81}));
}
