"""A fake's listening port that it can stop and resume, and that stays its own meanwhile.

Closing the listener alone would give the port back: a test running beside this one could bind it
(another fake asking for any free port) and answer the connects that were meant to be refused.
While it refuses, a socket bound to the port that does not listen keeps it: connects are refused,
no other socket can have it, and resuming binds the port beside that socket before letting it go.
"""

import socket


class ListenPort:
    def __init__(self, host, rcvbuf=None):
        self.host = host
        self.rcvbuf = rcvbuf
        self.sock = self._listener(0)
        self.number = self.sock.getsockname()[1]
        self._kept = None

    def _socket(self):
        s = socket.socket(socket.AF_INET6 if ":" in self.host else socket.AF_INET,
                          socket.SOCK_STREAM)
        # Shared by the listener and the socket that keeps the port, and by no one else's.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        return s

    def _listener(self, port):
        s = self._socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.rcvbuf:
            # Set before listen(): accepted connections inherit it and advertise a small window.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        s.bind((self.host, port))
        s.listen(64)
        return s

    def refuse(self):
        """Closes the listener (its accept loop ends); the port stays kept. Caller serialises."""
        if self.sock is None:
            return
        kept = self._socket()
        kept.bind((self.host, self.number))
        s, self.sock, self._kept = self.sock, None, kept
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()

    def resume(self):
        """Listens again on the kept port; returns the new listener, or None if it listens."""
        if self.sock is not None:
            return None
        self.sock = self._listener(self.number)
        self._kept.close()
        self._kept = None
        return self.sock
