// Statements kept prepared by a store file's connection: a kept statement
// follows table changes, never carries an earlier run's values, holds no
// read transaction after its run (a query stopped at its first row
// included), lets its table be dropped, serves readers of one connection at
// once, and texts beyond the keep still run.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/SqliteFile.h"
#include "tests/support/TestSupport.h"

namespace {

using velo::test::TempDir;

class SqliteFileStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(file.OpenFile(dir.path().string(), "kept.db", CSqliteFile::kOpenReadWriteCreateFullMutex,
                              CSqliteFile::kStorePragmas));
    ASSERT_TRUE(file.Execute("CREATE TABLE t(id TEXT PRIMARY KEY, value TEXT)"));
  }

  TempDir dir;
  CSqliteFile file;
};

TEST_F(SqliteFileStatementTest, KeptQueryFollowsAnAddedColumnAndARecreatedTable) {
  const std::string select = "SELECT * FROM t ORDER BY id";
  ASSERT_TRUE(file.Execute("INSERT INTO t VALUES(?1, ?2)", {"a", "1"}));
  SqlRows rows;
  ASSERT_TRUE(file.Query(select, {}, rows));
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"id", "value"}));

  ASSERT_TRUE(file.Execute("ALTER TABLE t ADD COLUMN extra INTEGER DEFAULT 7"));
  ASSERT_TRUE(file.Query(select, {}, rows));
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"id", "value", "extra"}));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][2], std::optional<std::string>("7"));

  // The kept select and insert are idle: the table can go and come back.
  std::string error;
  ASSERT_TRUE(file.Execute("DROP TABLE t", {}, &error)) << error;
  EXPECT_FALSE(file.Query(select, {}, rows));
  ASSERT_TRUE(file.Execute("CREATE TABLE t(id TEXT PRIMARY KEY, value TEXT)"));
  ASSERT_TRUE(file.Execute("INSERT INTO t VALUES(?1, ?2)", {"b", "2"}));
  ASSERT_TRUE(file.Query(select, {}, rows));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0], std::optional<std::string>("b"));
}

TEST_F(SqliteFileStatementTest, EveryRunBindsOnlyItsOwnValues) {
  const std::string insert = "INSERT INTO t VALUES(?1, ?2)";
  ASSERT_TRUE(file.Execute(insert, {"a", "first"}));
  // The second value is not given this time: it is NULL, not "first".
  ASSERT_TRUE(file.Execute(insert, {"b"}));
  ASSERT_TRUE(file.Execute(insert, {SqlValue::Integer(3), SqlValue()}));
  SqlRows rows;
  ASSERT_TRUE(file.Query("SELECT id, value IS NULL FROM t ORDER BY id", {}, rows));
  ASSERT_EQ(rows.rows.size(), 3u);
  EXPECT_EQ(rows.rows[0][0], std::optional<std::string>("3"));
  EXPECT_EQ(rows.rows[0][1], std::optional<std::string>("1"));
  EXPECT_EQ(rows.rows[1][1], std::optional<std::string>("0"));
  EXPECT_EQ(rows.rows[2][0], std::optional<std::string>("b"));
  EXPECT_EQ(rows.rows[2][1], std::optional<std::string>("1"));

  // A failing run (a duplicate key) leaves the kept statement usable.
  std::string error;
  EXPECT_FALSE(file.Execute(insert, {"a", "again"}, &error));
  EXPECT_NE(error.find("UNIQUE"), std::string::npos) << error;
  EXPECT_TRUE(file.Execute(insert, {"c", "third"}));
  EXPECT_EQ(file.QueryInt64("SELECT count(*) FROM t"), 4);
}

TEST_F(SqliteFileStatementTest, AQueryStoppedAtItsFirstRowHoldsNoReadTransaction) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(file.Execute("INSERT INTO t VALUES(?1, 'x')", {id}));
  // Reads one of three rows and stops.
  EXPECT_EQ(file.QueryInt64("SELECT length(id) FROM t"), 1);

  // A second connection can write and then empty the write-ahead log
  // completely, which waits on any reader of the first connection.
  CSqliteFile other;
  ASSERT_TRUE(other.OpenFile(dir.path().string(), "kept.db", CSqliteFile::kOpenReadWriteCreate,
                             CSqliteFile::kStorePragmas));
  ASSERT_TRUE(other.Execute("INSERT INTO t VALUES('d', 'y')"));
  SqlRows rows;
  ASSERT_TRUE(other.Query("PRAGMA wal_checkpoint(TRUNCATE)", {}, rows));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0], std::optional<std::string>("0")) << "the checkpoint was blocked by a reader";
  EXPECT_EQ(file.QueryInt64("SELECT count(*) FROM t"), 4);
}

TEST_F(SqliteFileStatementTest, ReadersOfOneConnectionRunTheSameTextAtOnce) {
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(file.Execute("INSERT INTO t VALUES(?1, ?2)", {std::to_string(i), std::to_string(i * 2)}));
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r)
    readers.emplace_back([&, r] {
      for (int i = 0; i < 200; ++i) {
        const int id = (r * 31 + i) % 50;
        SqlRows rows;
        if (!file.Query("SELECT value FROM t WHERE id = ?1", {std::to_string(id)}, rows) || rows.rows.size() != 1 ||
            rows.rows[0][0] != std::optional<std::string>(std::to_string(id * 2)))
          ++wrong;
      }
    });
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SqliteFileStatementTest, TextsBeyondTheKeepStillRunAndTheFileCloses) {
  const int texts = static_cast<int>(CSqliteFile::kKeptStatements) + 20;
  for (int i = 0; i < texts; ++i)
    ASSERT_TRUE(file.Execute("INSERT INTO t VALUES(?1, '" + std::to_string(i) + "')", {std::to_string(i)}));
  for (int i = 0; i < texts; ++i)
    ASSERT_EQ(file.QueryInt64("SELECT count(*) FROM t WHERE value = '" + std::to_string(i) + "'"), 1) << i;
  // Close finalises the kept statements first; the file opens again.
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  ASSERT_TRUE(file.OpenFile(dir.path().string(), "kept.db", CSqliteFile::kOpenReadWriteCreate,
                            CSqliteFile::kStorePragmas));
  EXPECT_EQ(file.QueryInt64("SELECT count(*) FROM t"), texts);
}

}  // namespace
