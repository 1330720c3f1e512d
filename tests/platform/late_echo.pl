#!/usr/bin/perl
# Test host helper: answers ICMP echo requests DELAY seconds late, as a device in power saving
# does (the host's own echo replies are switched off). Writes READY to LOG once listening.
# Usage: late_echo.pl DELAY LOG
use strict;
use warnings;
use Socket qw(PF_INET SOCK_RAW inet_ntoa pack_sockaddr_in unpack_sockaddr_in);
use Time::HiRes qw(time);
use IO::Handle;

my ($delay, $log) = @ARGV;
open(my $out, '>>', $log) or die "open $log: $!";
$out->autoflush(1);
socket(my $raw, PF_INET, SOCK_RAW, 1) or die "raw ICMP socket: $!";
print $out "READY\n";

sub checksum {
  my ($data) = @_;
  $data .= "\0" if length($data) % 2;
  my $sum = 0;
  $sum += $_ for unpack('n*', $data);
  $sum = ($sum >> 16) + ($sum & 0xffff) while $sum >> 16;
  return ~$sum & 0xffff;
}

my @queue;  # [due time, destination, reply]
while (1) {
  my $timeout = @queue ? $queue[0][0] - time() : undef;
  $timeout = 0 if defined $timeout && $timeout < 0;
  my $rin = '';
  vec($rin, fileno($raw), 1) = 1;
  if (select(my $rout = $rin, undef, undef, $timeout) > 0) {
    my $from = recv($raw, my $packet, 65535, 0);
    next unless defined $from && length($packet) >= 28;
    my $ihl = (unpack('C', $packet) & 0x0f) * 4;
    my $icmp = substr($packet, $ihl);
    my ($type, $code) = unpack('CC', $icmp);
    next unless $type == 8 && $code == 0;
    my $reply = pack('CCn', 0, 0, 0) . substr($icmp, 4);
    substr($reply, 2, 2) = pack('n', checksum($reply));
    my (undef, $addr) = unpack_sockaddr_in($from);
    push @queue, [time() + $delay, pack_sockaddr_in(0, $addr), $reply];
    printf $out "REQUEST %s\n", inet_ntoa($addr);
  }
  while (@queue && $queue[0][0] <= time()) {
    my $due = shift @queue;
    send($raw, $due->[2], 0, $due->[1]);
  }
}
