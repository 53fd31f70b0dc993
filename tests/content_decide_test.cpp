// The content turn's decision alone, on counts of confirmed faces per frame
// and turn: where the margins put an answer and where they abstain. Built
// without OpenCV: content_decide needs none.
#include <gtest/gtest.h>
#include <string>

#include "../src/engine/content.h"

namespace {

content_answer decide(std::initializer_list<std::initializer_list<int>> rows)
{
    int faces[CONTENT_FRAMES][4] = {};
    int n = 0;
    for (auto row : rows) {
        int t = 0;
        for (int c : row)
            faces[n][t++] = c;
        n++;
    }
    content_answer a = {};
    content_decide(faces, n, &a);
    return a;
}

TEST(ContentDecide, EveryFrameAgreeingGivesTheirTurn)
{
    content_answer a = decide({{0, 1, 0, 0}, {0, 1, 0, 0}, {0, 2, 0, 0}, {0, 1, 0, 0}});
    EXPECT_EQ(a.turn, 90);
    EXPECT_EQ(std::string(a.evidence), "faces in 4 of 4 frames");
}

TEST(ContentDecide, NoFaceIsNoTurn)
{
    content_answer a = decide({{0, 0, 0, 0}, {0, 0, 0, 0}});
    EXPECT_EQ(a.turn, -1);
    EXPECT_EQ(std::string(a.evidence), "no upright face in 2 frames");
}

TEST(ContentDecide, FewerThanHalfTheFramesIsNoTurn)
{
    content_answer a = decide({{1, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 0},
                               {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
    EXPECT_EQ(a.turn, -1);
    EXPECT_EQ(std::string(a.evidence), "faces in only 2 of 8 frames");
}

TEST(ContentDecide, OneFrameInFiveElsewhereStillAnswers)
{
    content_answer a = decide({{0, 0, 1, 0}, {0, 0, 1, 0}, {0, 0, 1, 0}, {0, 0, 1, 0},
                               {1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
    EXPECT_EQ(a.turn, 180);
}

TEST(ContentDecide, FramesThatDisagreeAreNoTurn)
{
    content_answer a = decide({{0, 0, 1, 0}, {0, 0, 1, 0}, {0, 0, 1, 0}, {0, 0, 1, 0},
                               {1, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
    EXPECT_EQ(a.turn, -1);
    EXPECT_EQ(std::string(a.evidence), "faces disagree: 4 of 8 frames at 180, 2 at other turns");
}

TEST(ContentDecide, AFrameTiedBetweenTurnsVotesForNone)
{
    content_answer a = decide({{1, 1, 0, 0}, {1, 1, 0, 0}});
    EXPECT_EQ(a.turn, -1);
    EXPECT_EQ(std::string(a.evidence), "no upright face in 2 frames");
}

TEST(ContentDecide, FacesAtAnotherTurnInEveryFrameOutweighTheVotes)
{
    // Each frame votes 0 by one face, but 270 holds nearly as many: the
    // evidence does not clearly beat it.
    content_answer a = decide({{2, 0, 0, 1}, {2, 0, 0, 1}, {2, 0, 0, 1}, {2, 0, 0, 1}});
    EXPECT_EQ(a.turn, -1);
    EXPECT_EQ(std::string(a.evidence), "faces at 0 not clearly above 270 (8 against 4)");
}

} // namespace
