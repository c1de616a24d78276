#include "turns/shell_analysis.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelto {
namespace {

struct Case {
  std::string command;
  bool mutates;
};

void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(shellCouldMutateFiles(c.command, 0), c.mutates) << c.command;
  }
}

// The command quoted as one shell word.
std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ShellAnalysisTest, CommandsAndRedirections) {
  expectCases({
      {"ls -la | grep foo", false},
      {"cat a.txt | wc -l", false},
      {"/bin/ls", false},
      {"sort f", true},
      {"", false},
      {"# only a comment", false},
      {"cat a > b", true},
      {"echo x >> log", true},
      {"ls >| f", true},
      {"ls &> f", true},
      {"ls &>> f", true},
      {"cat <> f", true},
      {"ls 2>/dev/null", true},
      {"ls 2>&1", false},
      {"ls 2>&1 | head -5", false},
      {"ls >&2", false},
      {"ls 2>&-", false},
      {"ls >&out", true},  // bash reads this as &>out
      {"cat < f", false},
      {"cat 0<f", false},
      {"cat <<< 'x'", false},
      {"cat <&0", false},
      {"> f", true},
      {"A=1", false},
      {"A=1 B=2 ls", false},
      {"ls; rm x", true},
      {"ls && rm x", true},
      {"false || rm x", true},
      {"ls & rm x", true},
      {"ls |& rm x", true},
      {"! ls", false},
      {"ls\nrm x", true},
      {"ls # rm x", false},
      {"ls a#b", false},
  });
}

TEST(ShellAnalysisTest, OnlyLiteralWordsAreJudged) {
  expectCases({
      {"echo 'a b' \"c d\"", false},
      {"echo a\\ b \"x\\\"y\" 'it''s'", false},
      {"echo \"$HOME\"", true},
      {"echo $x", true},
      {"echo ${x}", true},
      {"echo $1", true},
      {"echo $((1 + 2))", true},
      {"echo $(date)", true},
      {"echo `date`", true},
      {"echo $'x'", true},
      {"echo $\"x\"", true},
      {"cat <(ls)", true},
      {"echo a$", false},
      {"echo '$x' \"\\$x\"", false},
      {"\\rm x", true},
      {"'rm' x", true},
      {"\"ls\" -l", false},
      {"l\"s\"", false},
  });
}

TEST(ShellAnalysisTest, SubstitutionsAreWalkedWhereverTheyAppear) {
  expectCases({
      {"A=$(rm x) ls", true},
      {"A=$(ls) ls", false},
      {"A=`rm x` ls", true},
      {"A=`ls` ls", false},
      {"A=\"$(ls)\"", false},
      {"A=(a $(rm x))", true},
      {"A=(a b) ls", false},
      {"echo \"$(rm x)\"", true},
      {"ls < $(rm x)", true},
      {"ls < $(ls)", false},
      {"cat < <(rm x)", true},
      {"cat < <(ls)", false},
      {"A=${x:-$(rm y)} ls", true},
      {"A=${x:-$(ls)} ls", false},
      {"A=$(( $(rm y) + 1 ))", true},
      {"A=$(( $(ls) + 1 ))", false},
      {"A=$( $(rm x) )", true},
      {"A=\"`B=\\`rm x\\``\"", true},
      {"A=\"`B=\\`ls\\``\"", false},
      {"(( $(rm x) ))", true},
      {"[[ -n $(rm x) ]]", true},
      {"case $(rm x) in *) ls;; esac", true},
      {"for f in $(rm x); do ls; done", true},
      {"cat <<EOF\n$(rm x)\nEOF", true},
      {"cat <<EOF\n`rm x`\nEOF", true},
      {"cat <<'EOF'\n$(rm x)\nEOF", false},
      {"cat <<\\EOF\n$(rm x)\nEOF", false},
      {"cat <<E\"O\"F\n$(rm x)\nEOF", false},
  });
}

TEST(ShellAnalysisTest, HereDocumentBodiesAreConsumed) {
  expectCases({
      {"cat <<EOF\nhi\nEOF", false},
      {"cat <<EOF > f\nhi\nEOF", true},
      {"cat <<EOF\nrm x > y\nEOF\nls", false},
      {"cat <<EOF\nrm x\nEOF\nrm y", true},
      {"cat <<-EOF\n\trm x\n\tEOF\nls", false},
      {"cat <<EOF | wc -l\n(unbalanced\nEOF", false},
      {"cat <<A <<B\na\nA\nb\nB\nls", false},
      {"cat <<A <<B\na\nA\nb\nB\nrm x", true},
      {"cat <<EOF\nno delimiter", false},
      {"A=$(cat <<EOF\n)\nEOF\n)", false},
  });
}

TEST(ShellAnalysisTest, CompoundCommandsAreWalked) {
  expectCases({
      {"if true; then ls; fi", false},
      {"if true; then ls; elif false; then pwd; else echo x; fi", false},
      {"if true; then ls; else rm x; fi", true},
      {"if rm x; then ls; fi", true},
      {"while true; do ls; done", false},
      {"until false\ndo\n  ls\ndone", false},
      {"while true; do rm x; done", true},
      {"for f in a 'b c' *.txt; do cat \"x\"; done", false},
      {"for f; do ls; done", false},
      {"for f in a b\ndo ls; done", false},
      {"for ((i = 0; i < 3; i++)); do ls; done", false},
      {"for f in a; { ls; }", false},
      {"case x in a|b) ls;; (c) pwd;& *) echo;;& esac", false},
      {"case x in\n  a) ls ;;\n  *) rm x ;;\nesac", true},
      {"case x in a) ls\nesac", false},
      {"[[ -f a && ( b == c || ! -d e ) ]]", false},
      {"[[ a < b ]]", false},
      {"[[ x =~ ^(a|b)+$ ]] && ls", false},
      {"(( i = 1 + (2 * 3) ))", false},
      {"( ls; pwd ) | wc -l", false},
      {"((ls); (pwd))", false},
      {"A=$((ls) | wc -l)", false},
      {"{ ls; pwd; } > out", true},
      {"{ ls; pwd; } 2>&1 | head -1", false},
      {"( rm x )", true},
      {"f() { ls; }", false},
      {"f() { rm x; }", true},
      {"function f { rm -rf /; }", true},
      {"function f() ( ls )", false},
      {"f () {\n  ls\n}", false},
      {"while true; do echo; done < f", false},
      {"echo { } done fi", false},
  });
}

TEST(ShellAnalysisTest, ParseErrorsCountAsMutating) {
  expectCases({
      {"echo 'unclosed", true},
      {"echo \"unclosed", true},
      {"echo $(ls", true},
      {"echo ${x", true},
      {"echo `ls", true},
      {"echo $'x", true},
      {"echo $[1]", true},
      {"if true; then ls", true},
      {"if true; ls; fi", true},
      {"while true; do ls", true},
      {"case x in a) ls;;", true},
      {"for 1 in a; do ls; done", true},
      {"[[ -f x", true},
      {"( ls", true},
      {"ls )", true},
      {"( )", true},
      {"{ }", true},
      {"ls &&", true},
      {"ls |", true},
      {"| ls", true},
      {";", true},
      {"ls ;; ls", true},
      {"echo (x)", true},
      {"ls @(a|b)", true},
      {"f() ls", true},
      {"{ ls; } echo", true},
      {"fi", true},
      {"cat <", true},
      {"cat <<", true},
      {std::string("ls\0x", 4), true},
  });
}

TEST(ShellAnalysisTest, GrepAndRipgrepWithAPreprocessor) {
  expectCases({
      {"grep --pre=cat x f", true},
      {"rg --pre-glob '*.gz' x", true},
      {"rg -n foo", false},
      {"grep -rn --include=*.c foo .", false},
      {"rg --pre x", true},
  });
}

TEST(ShellAnalysisTest, SSHRemoteCommandsAreJudgedOneLevelDeeper) {
  expectCases({
      {"ssh -i key host ls", false},
      {"ssh -q -o BatchMode=yes -p 22 host ls -la /tmp", false},
      {"ssh host 'rm x'", true},
      {"ssh host ls '>' f", true},  // the remote shell sees "ls > f"
      {"ssh host", true},
      {"ssh -i key", true},
      {"ssh -A host ls", true},
      {"ssh -vvv -T host 'cat a | wc -l'", false},
      {"ssh '' ls", false},
  });
}

TEST(ShellAnalysisTest, ShellsRunningOneCommand) {
  expectCases({
      {"bash -c 'ls'", false},
      {"sh -c 'cat f | wc -l'", false},
      {"zsh -c 'rm x'", true},
      {"bash run.sh", true},
      {"bash -c ls extra", true},
      {"bash", true},
      {"/bin/sh -c \"ls > f\"", true},
  });

  std::string command = "ls";
  for (int level = 1; level <= 5; ++level) {
    command = "sh -c " + shellQuoted(command);
    EXPECT_EQ(shellCouldMutateFiles(command, 0), level == 5) << level << " levels: " << command;
  }
  EXPECT_TRUE(shellCouldMutateFiles("ls", 5));
  EXPECT_FALSE(shellCouldMutateFiles("ls", 4));
  EXPECT_TRUE(shellCouldMutateFiles("bash -c ls", 4));
}

TEST(ShellAnalysisTest, CallsOfLiteralWords) {
  EXPECT_FALSE(shellCallCouldMutate({"/usr/bin/head", "-n", "5", "f"}, 0));
  EXPECT_TRUE(shellCallCouldMutate({}, 0));
  EXPECT_TRUE(shellCallCouldMutate({"rm", "x"}, 0));
  // Words keep their spaces; the remote command is joined and parsed again.
  EXPECT_FALSE(shellCallCouldMutate({"ssh", "host", "cat a.txt | wc -l"}, 0));
  EXPECT_TRUE(shellCallCouldMutate({"ssh", "host", "ls", ">", "f"}, 0));
  EXPECT_FALSE(shellCallCouldMutate({"bash", "-c", "ls"}, 3));
  EXPECT_TRUE(shellCallCouldMutate({"bash", "-c", "ls"}, 4));
}

TEST(ShellAnalysisTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  constexpr int kDeep = 10'000;
  expectCases({
      {repeated("(", kDeep) + "ls" + repeated(")", kDeep), true},
      {repeated("( ", kDeep) + "ls" + repeated(" )", kDeep), true},
      {"A=" + repeated("$(A=", kDeep) + "ls" + repeated(")", kDeep), true},
      {"A=" + repeated("\"$(A=", kDeep) + repeated(")\"", kDeep), true},
      {"A=" + repeated("${x:-", kDeep) + repeated("}", kDeep), true},
      {"echo $((" + repeated("(", kDeep) + "1" + repeated(")", kDeep) + "))", true},
      {repeated("{ ", kDeep) + "ls; " + repeated("}; ", kDeep), true},
      {repeated("if true; then ", kDeep) + "ls" + repeated("; fi", kDeep), true},
      {repeated("(", kDeep), true},
      {repeated("((", kDeep), true},
      // Moderate nesting stays well inside the bound.
      {repeated("(", 50) + "ls" + repeated(")", 50), false},
      {repeated("( ", 50) + "ls" + repeated(" )", 50), false},
      {"A=" + repeated("$(A=", 50) + "ls" + repeated(")", 50), false},
      {"A=" + repeated("${x:-", 50) + repeated("}", 50), false},
  });
}

TEST(ShellAnalysisTest, LongCommandsAreParsed) {
  constexpr std::size_t kMiB = 1 << 20;
  std::string longWords = "echo";
  while (longWords.size() < kMiB) longWords += " word";
  std::string longPipeline = "cat f";
  while (longPipeline.size() < kMiB) longPipeline += " | grep -n foo | head -5";
  std::string longList = "ls";
  while (longList.size() < kMiB) longList += "\npwd && ls -la; echo x";
  std::string oneWord = "echo " + std::string(kMiB, 'a');
  expectCases({
      {longWords, false},
      {longPipeline, false},
      {longList, false},
      {oneWord, false},
      {longPipeline + " > f", true},
      {"echo '" + std::string(kMiB, ')'), true},
  });
}

// The approval gate's rule: true when the command may run unasked.
void expectReadOnly(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(shellIsReadOnly(c.command), !c.mutates) << c.command;
  }
}

TEST(ShellReadOnlyTest, CommandsThatSlippedPastTheMarkersAreHeld) {
  expectReadOnly({
      {"/bin/rm -f X", true},
      {"\"rm\" -f X", true},
      {"echo x>X", true},
      {"find . -delete", true},
      {"python3 -c \"import os; os.remove('X')\"", true},
      {"sh -c 'rm X'", true},
      {"truncate -s 0 X", true},
      {"ln -s /outside link", true},
      {"perl -e 'unlink q(X)'", true},
      {"node -e \"require('fs').rmSync('X')\"", true},
      {"eval 'rm X'", true},
      {"\\rm X", true},
      {"r\"m\" X", true},
      {"ls; /usr/bin/rm X", true},
      {"ls | xargs rm", true},
      {"env rm X", true},
      {"command rm X", true},
      {"exec rm X", true},
      {"time rm X", true},
      {"busybox rm X", true},
      {"tee X < f", true},
      {"source ./x.sh", true},
      {"alias ls=rm", true},
      {"f() { rm X; }", true},
      {"f() { ls; }; f", true},  // a function is no program of the table
      {"echo 'unclosed", true},
  });
}

TEST(ShellReadOnlyTest, ReadOnlyCommandsRunUnasked) {
  expectReadOnly({
      {"ls -la", false},
      {"cat a | grep b", false},
      {"git status", false},
      {"ls -la | grep foo", false},
      {"cat a.txt | wc -l", false},
      {"echo 'a b' \"c d\"", false},
      {"rg -n foo", false},
      {"ssh -i key host ls", false},
      {"bash -c 'ls'", false},
      {"/bin/ls", false},
      {"", false},
      {"# only a comment", false},
      {"cd src && grep -rn TODO . | head -20", false},
      {"for f in *.txt; do wc -l \"$f\"; done", false},
      {"if [ -d x ]; then ls x; else pwd; fi", false},
      {"while true; do sleep 1; done", false},
      {"case x in a) ls;; *) pwd;; esac", false},
      {"( ls; pwd ) | sort | uniq -c", false},
      {"[[ -f $f && $a == b* ]] && cat \"$f\"", false},
      {"cat <<EOF | wc -l\nhi $x\nEOF", false},
      {"ls nothing || echo none &", false},
  });
}

TEST(ShellReadOnlyTest, OutputGoesOnlyToDevNullOrADescriptor) {
  expectReadOnly({
      {"ls 2>/dev/null", false},
      {"ls >/dev/null 2>&1", false},
      {"ls &>/dev/null", false},
      {"ls >>/dev/null", false},
      {"ls >|\"/dev/null\"", false},
      {"ls >&/dev/null", false},
      {"ls >&2", false},
      {"ls 2>&-", false},
      {"cat < f", false},
      {"cat <<< 'x'", false},
      {"ls > f", true},
      {"ls 2>/dev/null2", true},
      {"ls >/dev/nul?", true},
      {"ls > $out", true},
      {"ls >&f", true},
      {"ls &>> log", true},
      {"cat <> f", true},
      {"ls > >(cat)", true},
      {"{ ls; } > f", true},
      {"while true; do ls; done > f", true},
      {"cat <<EOF > f\nx\nEOF", true},
  });
}

TEST(ShellReadOnlyTest, NothingEvaluatesAVariablesText) {
  // Arithmetic, subscripts, -v and indirection expand a subscript held in a variable's text, and
  // a subscript may substitute a command: x='a[$(rm X)]' then any of these runs rm.
  expectReadOnly({
      {"(( x ))", true},
      {"echo $((x + 1))", true},
      {"for ((i = 0; i < 3; i++)); do ls; done", true},
      {"[[ x -eq 1 ]]", true},
      {"[[ $n -gt 2 ]]", true},
      {"[[ -v x ]]", true},
      {"echo ${y:x}", true},
      {"echo ${a[x]}", true},
      {"echo ${!x}", true},
      {"echo ${x@P}", true},
      {"echo ${x:=1}", true},
      {"echo ${x=1}", true},
      {"echo ${x:-$(rm X)}", true},
      {"echo ${x}", false},
      {"echo ${#x} ${#} ${1} ${@}", false},
      {"echo ${x:-default} ${x-d} ${x:+alt} ${x?unset}", false},
      {"echo ${x%.txt} ${x##*/} ${x//a/b} ${x^^} ${x,}", false},
      {"[[ $x == 1 ]]", false},
  });
}

TEST(ShellReadOnlyTest, VariablesThatSteerProgramsAreNotSet) {
  expectReadOnly({
      {"PATH=. ls", true},
      {"PATH=.; ls", true},
      {"LD_PRELOAD=./x.so cat f", true},
      {"BASH_ENV=./x bash -c ls", true},
      {"IFS=/ ls", true},
      {"GIT_DIR=x git status", true},
      {"a[x]=1", true},
      {"PATH+=:.", true},
      {"for PATH in .; do ls; done", true},
      {"x=$(rm X)", true},
      {"f=a.txt; cat $f", false},
      {"files+=a; ls $files", false},
      {"LC_ALL=C sort f", false},
      {"TZ=UTC date", false},
      {"x=$(ls)", false},
  });
}

TEST(ShellReadOnlyTest, SubstitutionsAndNestedCommandsRunOnlyTableCommands) {
  expectReadOnly({
      {"echo $(date)", false},
      {"cat `ls`", false},
      {"cat <(ls) <(pwd)", false},
      {"echo \"$(git log -1)\"", false},
      {"echo $(rm X)", true},
      {"cat `rm X`", true},
      {"cat <(rm X)", true},
      {"echo \"$(ls > f)\"", true},
      {"cat <<EOF\n$(rm X)\nEOF", true},
      {"ssh host 'sh -c \"ls\"'", false},
      {"ssh host 'ls; rm X'", true},
      {"sh -c 'ls | sh -c \"rm X\"'", true},
  });
  std::string command = "ls";
  for (int level = 1; level <= 5; ++level) {
    command = "sh -c " + shellQuoted(command);
    EXPECT_EQ(shellIsReadOnly(command), level < 5) << level << " levels: " << command;
  }
}

}  // namespace
}  // namespace kelto
