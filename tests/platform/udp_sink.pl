#!/usr/bin/perl
# Test host helper: listens on every given ADDRESS:PORT (unicast, directed or limited broadcast
# addresses) and writes one line per datagram to LOG: "ADDRESS:PORT LENGTH HEXPAYLOAD". A
# datagram "flush:TOKEN" first drains every socket, then writes "FLUSH TOKEN", so that a test
# knows that everything sent before it has been logged.
use strict;
use warnings;
use IO::Socket::INET;
use IO::Select;
use IO::Handle;

my ($log, @binds) = @ARGV;
open(my $out, '>>', $log) or die "open $log: $!";
$out->autoflush(1);

my $select = IO::Select->new();
my %label;
for my $bind (@binds) {
  my ($addr, $port) = split /:/, $bind;
  my $s = IO::Socket::INET->new(Proto => 'udp', LocalAddr => $addr, LocalPort => $port,
                                ReuseAddr => 1, Broadcast => 1)
    or die "bind $bind: $!";
  $s->blocking(0);
  $select->add($s);
  $label{fileno($s)} = $bind;
}
print $out "READY\n";

sub drain {
  my ($s) = @_;
  my @flushes;
  while (defined(my $from = $s->recv(my $data, 65535, 0))) {
    last if !defined $data;
    if ($data =~ /^flush:(\S+)$/) {
      push @flushes, $1;
      next;
    }
    printf $out "%s %d %s\n", $label{fileno($s)}, length($data), unpack('H*', $data);
  }
  return @flushes;
}

while (1) {
  my @ready = $select->can_read();
  my @flushes;
  push @flushes, drain($_) for @ready;
  if (@flushes) {
    drain($_) for $select->handles;
    print $out "FLUSH $_\n" for @flushes;
  }
}
