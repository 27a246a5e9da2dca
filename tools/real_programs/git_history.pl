#!/usr/bin/perl
# Writes a git fast-import stream of a history of N commits over 400 text
# files (all of them in the first commit): each commit rewrites a few lines of three files, now and then adds
# lines, and every 50th commit renames a file. The same N gives the same
# repository, object for object.
use strict;
use warnings;

my $commits = shift // 1000;
my @files = map { sprintf("d%02d/f%03d.txt", $_ % 20, $_) } 0 .. 399;
my %text = map { $_ => [map { "line $_ of the first version\n" } 1 .. 60] } @files;
my $seed = 12345;
sub next_random { $seed = ($seed * 1103515245 + 12345) % 2147483648; return $seed >> 8; }

sub data { my ($s) = @_; return "data " . length($s) . "\n" . $s . "\n"; }

for my $c (1 .. $commits) {
  my $when = 1600000000 + $c * 3600;
  my $changes = "";
  if ($c == 1) {
    $changes .= "M 100644 inline $_\n" . data(join("", @{$text{$_}})) for @files;
  }
  for (1 .. 3) {
    my $file = $files[next_random() % @files];
    my $lines = $text{$file};
    for (1 .. 1 + next_random() % 4) {
      my $at = next_random() % @$lines;
      $lines->[$at] = "line $at rewritten by commit $c with word " . (next_random() % 997) . "\n";
    }
    push @$lines, "line added by commit $c\n" if next_random() % 5 == 0;
    $changes .= "M 100644 inline $file\n" . data(join("", @$lines));
  }
  if ($c % 50 == 0) {
    my $i = next_random() % @files;
    my $old = $files[$i];
    (my $new = $old) =~ s/\.txt$/-r$c.txt/;
    $changes .= "R $old $new\n";
    $text{$new} = delete $text{$old};
    $files[$i] = $new;
  }
  print "commit refs/heads/main\n";
  print "committer Generated History <history\@example.invalid> $when +0000\n";
  print data("commit $c: rewrite lines of three files");
  print $changes, "\n";
}
