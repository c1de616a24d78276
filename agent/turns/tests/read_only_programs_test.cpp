// The read-only table row by row: what each program runs unasked with, and the options that hold
// it. A row without a case here fails the test, so a program cannot join the table untested.
#include "turns/internal/read_only_programs.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "turns/shell_analysis.hpp"

namespace kelto {
namespace {

struct Row {
  std::vector<std::string> unheld;
  std::vector<std::string> held;
};

// Keyed by the row's name.
const std::map<std::string, Row>& rowCases() {
  static const auto* cases = new std::map<std::string, Row>{
      {"[", {{"[ -f a ]", "[ a = b ]"}, {"[ -v 'a[$(rm x)]' ]", "[ -R n ]", "[ \"$x\" ]"}}},
      {"b2sum", {{"b2sum -c sums"}, {}}},
      {"basename", {{"basename /a/b.txt .txt"}, {}}},
      {"bash",
       {{"bash -c 'ls'", "bash -c 'cat f | wc -l'"},
        {"bash -c 'rm x'", "bash run.sh", "bash -c ls extra", "bash", "bash -c \"$cmd\""}}},
      {"cat", {{"cat a.txt", "cat -n \"$f\" *.md"}, {}}},
      {"cd", {{"cd /tmp && ls", "cd"}, {}}},
      {"cksum", {{"cksum f"}, {}}},
      {"cmp", {{"cmp a b"}, {}}},
      {"column", {{"column -t f"}, {}}},
      {"comm", {{"comm -12 a b"}, {}}},
      {"cut", {{"cut -d: -f1 /etc/passwd"}, {}}},
      {"date",
       {{"date +%s", "date -u -d @0 +%F", "date -ud @0", "date --date=now -R", "date -r f"},
        {"date -s 2020-01-01", "date -us now", "date --set=now", "date --se now", "date 01010000",
         "date -u 0101", "date -d \"$t\""}}},
      {"df", {{"df -h ."}, {}}},
      {"diff", {{"diff -u a b"}, {}}},
      {"dirname", {{"dirname /a/b"}, {}}},
      {"du", {{"du -sh *"}, {}}},
      {"echo", {{"echo 'a b' \"c d\"", "echo $HOME"}, {}}},
      {"egrep", {{"egrep 'a|b' f"}, {}}},
      {"expand", {{"expand -t 4 f"}, {}}},
      {"false", {{"false"}, {}}},
      {"fgrep", {{"fgrep -n x f"}, {}}},
      {"file", {{"file -b f"}, {"file -C -m magic", "file --compile -m magic", "file --comp"}}},
      {"find",
       {{"find . -name '*.txt' -type f", "find . -newer a -print"},
        {"find . -delete", "find . -name x -exec rm x \\;", "find . -execdir rm x +", "find . -ok rm x \\;",
         "find . -okdir rm x \\;", "find . -fprint out", "find . -fprint0 out", "find . -fprintf out %p",
         "find . -fls out", "find . -name *.txt", "find . -{del,}ete", "find . \"$x\""}}},
      {"fold", {{"fold -w 80 f"}, {}}},
      {"free", {{"free -m"}, {}}},
      {"git",
       {{"git status", "git log --oneline -5", "git diff --stat", "git show HEAD:README.md",
         "git -C sub status --porcelain", "git --no-pager log -p", "git ls-files", "git rev-parse HEAD",
         "git diff --no-ext-diff --output-indicator-new=+"},
        {"git push origin main", "git commit -m x", "git checkout .", "git -c core.pager=rm log",
         "git --exec-path=/tmp log", "git diff --output=patch", "git log --out=patch", "git diff --ext-diff",
         "git", "git log \"$range\"", "git diff *.c", "git log -p --textconv",
         "git diff --ignore-submodules=none", "git ls-files --recurse-submodules", "/usr/bin/git status",
         "bash -c 'git status'", "ssh host git log"}}},
      {"grep", {{"grep -rn --include=*.c foo .", "grep \"$pat\" f"}, {}}},
      {"head", {{"head -n 5 f"}, {}}},
      {"id", {{"id -u"}, {}}},
      {"join", {{"join a b"}, {}}},
      {"jq", {{"jq -r .name f.json"}, {}}},
      {"ls", {{"ls -la", "ls $dir"}, {}}},
      {"md5sum", {{"md5sum f"}, {}}},
      {"nl", {{"nl f"}, {}}},
      {"nproc", {{"nproc"}, {}}},
      {"od", {{"od -c f"}, {}}},
      {"paste", {{"paste a b"}, {}}},
      {"printf",
       {{"printf '%s\\n' \"$x\"", "printf", "printf x"},
        {"printf -v PATH %s .", "printf \"$fmt\"", "printf -- x"}}},
      {"ps", {{"ps aux"}, {}}},
      {"pwd", {{"pwd -P"}, {}}},
      {"readlink", {{"readlink -f x"}, {}}},
      {"realpath", {{"realpath x"}, {}}},
      {"rev", {{"rev f"}, {}}},
      {"rg",
       {{"rg -n foo", "rg --pretty x"},
        {"rg --pre=cat x", "rg --pre cat x", "rg --pre-glob '*.gz' x", "rg --hostname-bin=h x",
         "rg \"$pat\""}}},
      {"seq", {{"seq 1 10"}, {}}},
      {"sh", {{"sh -c 'ls -la'"}, {"sh -c 'rm X'", "sh script.sh", "sh -c 'echo x>X'"}}},
      {"sha1sum", {{"sha1sum f"}, {}}},
      {"sha256sum", {{"sha256sum f"}, {}}},
      {"sha512sum", {{"sha512sum f"}, {}}},
      {"shasum", {{"shasum -a 256 f"}, {}}},
      {"sleep", {{"sleep 1"}, {}}},
      {"sort",
       {{"sort -k2,2 -t: f", "sort -rn f"},
        {"sort -o f f", "sort -ro f f", "sort --output=f f", "sort --out f", "sort --compress-program=sh f",
         "sort \"$f\""}}},
      {"ssh",
       {{"ssh -i key host ls", "ssh -o BatchMode=yes bob@127.0.0.1 'cat /home/bob/x'",
         "ssh -q -p 22 host 'ls'"},
        {"ssh host 'rm x'", "ssh host", "ssh -A host ls", "ssh -o ProxyCommand=sh host ls",
         "ssh -F conf host ls", "ssh host ls '>' f"}}},
      {"stat", {{"stat -c %s f"}, {}}},
      {"strings", {{"strings -n 8 bin"}, {}}},
      {"tac", {{"tac f"}, {}}},
      {"tail", {{"tail -n 20 log"}, {}}},
      {"test", {{"test -d x"}, {"test -v 'a[$(rm x)]'", "test -n \"$x\""}}},
      {"tr", {{"tr a-z A-Z"}, {}}},
      {"tree", {{"tree -L 2"}, {"tree -o out", "tree -R -H . ."}}},
      {"true", {{"true"}, {}}},
      {"uname", {{"uname -a"}, {}}},
      {"uniq", {{"uniq -c f", "uniq -f 1 f", "uniq"}, {"uniq in out", "uniq -c in out"}}},
      {"wc", {{"wc -l f"}, {}}},
  };
  return *cases;
}

TEST(ReadOnlyProgramsTest, EveryRowRunsUnaskedAndItsWritingOptionsAreHeld) {
  const auto& cases = rowCases();
  for (const ReadOnlyProgram& row : readOnlyPrograms()) {
    SCOPED_TRACE(std::string(row.name));
    const auto it = cases.find(std::string(row.name));
    ASSERT_NE(it, cases.end()) << "no cases for this row";
    EXPECT_FALSE(it->second.unheld.empty());
    for (const std::string& c : it->second.unheld) EXPECT_TRUE(shellIsReadOnly(c)) << c;
    for (const std::string& c : it->second.held) EXPECT_FALSE(shellIsReadOnly(c)) << c;
    // Under the two system folders the program is the same; anywhere else it may be a script. Git
    // counts only by its bare name, the one the shell tool's own git function takes.
    const std::string call = it->second.unheld.front();
    if (row.name != "git" && call.starts_with(row.name) && call.find('|') == std::string::npos) {
      EXPECT_TRUE(shellIsReadOnly("/usr/bin/" + call)) << call;
      EXPECT_TRUE(shellIsReadOnly("/bin/" + call)) << call;
      EXPECT_FALSE(shellIsReadOnly("./" + call)) << call;
      EXPECT_FALSE(shellIsReadOnly("/tmp/bin/" + call)) << call;
    }
  }
  EXPECT_EQ(cases.size(), readOnlyPrograms().size()) << "cases for a program the table does not have";
}

TEST(ReadOnlyProgramsTest, AssignableNames) {
  for (const char* name : {"f", "dir", "myPath", "LC_ALL", "LANG", "TZ", "x1"}) {
    EXPECT_TRUE(assignableName(name)) << name;
  }
  for (const char* name : {"PATH", "IFS", "LD_PRELOAD", "BASH_ENV", "GIT_DIR", "X", "a[1]", ""}) {
    EXPECT_FALSE(assignableName(name)) << name;
  }
}

}  // namespace
}  // namespace kelto
