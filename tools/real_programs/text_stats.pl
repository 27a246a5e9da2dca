#!/usr/bin/perl
# Counts words and distinct lines of a text and prints what it found, with
# digests of the distinct lines and of their rewritten concatenation.
use strict;
use warnings;
use Digest::MD5;

my (%words, %seen, %by_length);
my ($lines, $word_count) = (0, 0);
while (my $line = <>) {
  $lines++;
  $seen{$line}++;
  $by_length{length $line}++;
  for my $w ($line =~ /[A-Za-z_][A-Za-z0-9_]*/g) {
    $words{$w}++;
    $word_count++;
  }
}
my @top = (sort { $words{$b} <=> $words{$a} || $a cmp $b } keys %words)[0 .. 29];
print "$_ $words{$_}\n" for @top;
printf "lines %d words %d distinct words %d distinct lines %d lengths %d\n",
  $lines, $word_count, scalar(keys %words), scalar(keys %seen), scalar(keys %by_length);

my @distinct = sort keys %seen;
my $digest = Digest::MD5->new;
$digest->add($_) for @distinct;
print "distinct lines ", $digest->hexdigest, "\n";

my $text = join "", map { scalar reverse $_ } @distinct;
undef @distinct;
undef %seen;
my $changed = ($text =~ s/(\w+)/\u\L$1/g);
my @pieces = split /\s+/, $text;
print "rewritten ", length($text), " changed $changed pieces ", scalar(@pieces), " ",
  Digest::MD5::md5_hex($text), "\n";
