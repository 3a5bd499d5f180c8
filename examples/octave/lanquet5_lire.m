function [ticks, octets] = lanquet5_lire (host, port, n)
% [ticks, octets] = lanquet5_lire (host, port, n)
%
% Reads n packets from a lanquet5 server: ticks is an n-by-1 vector of the
% server's millisecond ticks (wrapping at 2^32), octets an n-by-13 matrix
% of the interface's reply bytes (0 to 255), both as doubles.
%
% For MATLAB (R2020b or later: tcpclient is built in) and for GNU Octave
% with the instrument-control package (apt-get install
% octave-instrument-control). The packets are 18 bytes, back to back: a
% zero byte, the tick (4 bytes, little-endian), the 13 bytes; see
% lanquet5(7).
%
% Example, with the six channels of the simulator, tavix-sim (bytes 2..13
% as 16-bit little-endian numbers: the simulator's meaning only):
%
%   [t, o] = lanquet5_lire ('localhost', 2000, 200);
%   canaux = o(:, 2:2:12) + 256 * o(:, 3:2:13);
%   plot ((t - t(1)) / 1000, canaux); xlabel ('time (s)');

  if exist ('OCTAVE_VERSION', 'builtin')
    pkg load instrument-control
  end
  t = tcpclient (host, port, 'Timeout', 20);
  brut = double (read (t, 18 * n, 'uint8'));
  clear t
  if ~isempty (brut) && brut(1) ~= 0
    % Not a packet: a full server's text, in Windows-1252.
    error ('lanquet5: the server is full: %s', native2unicode (uint8 (brut), 'windows-1252'));
  end
  if numel (brut) < 18 * n
    error ('lanquet5: the server sent %d bytes of the %d asked', numel (brut), 18 * n);
  end
  paquets = reshape (brut, 18, n)';
  if any (paquets(:, 1) ~= 0)
    error ('lanquet5: a packet does not start with a zero byte');
  end
  ticks = paquets(:, 2:5) * [1; 256; 65536; 16777216];
  octets = paquets(:, 6:18);
end
