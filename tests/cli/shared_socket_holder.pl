# Inside a process-number namespace of its own (unshare --pid --fork --mount-proc): a holder of
# 127.0.0.1:20390 with a high number shares the socket with a child that got a lower one, as
# children do once numbers wrap, and then starts the program given (which cannot have the port)
# with the remaining arguments; ends with its status.
# Usage: perl shared_socket_holder.pl PROGRAM ARGS...
use strict;
use warnings;
use Fcntl qw(F_SETFD FD_CLOEXEC);
use POSIX ();
use Socket;

# The next process gets the number after this one.
sub next_pid_after {
  open(my $f, '>', '/proc/sys/kernel/ns_last_pid') or die "ns_last_pid: $!\n";
  print $f $_[0];
  close($f) or die "ns_last_pid: $!\n";
}

$^F = 1000;  # descriptors made below pass to children
next_pid_after(5000);
my $holder = fork() // die "fork: $!\n";
if ($holder) {
  waitpid($holder, 0);
  exit($? >> 8);
}
socket(my $socket, PF_INET, SOCK_STREAM, 0) or die "socket: $!\n";
bind($socket, sockaddr_in(20390, INADDR_LOOPBACK)) or die "bind: $!\n";
listen($socket, 5) or die "listen: $!\n";
next_pid_after(100);
my $child = fork() // die "fork: $!\n";
if (!$child) {
  exec('sleep', '60') or POSIX::_exit(1);
}
print "holder $$, child $child\n";
# The program itself does not get it.
fcntl($socket, F_SETFD, FD_CLOEXEC) or die "fcntl: $!\n";
system(@ARGV);
my $status = $? >> 8;
kill('KILL', $child);
waitpid($child, 0);
exit($status);
