// Prints each packet of a lanquet5 server: its tick, then its 13 bytes.
//
//     node lanquet5.js [HOST [PORT [N]]]
//
// N: stop after N packets (default: until the server closes the connection).
// Node.js alone, no package needed: the packets are 18 bytes, back to back,
// however TCP cuts them (see lanquet5(7)).
"use strict";
const net = require("net");

const host = process.argv[2] || "localhost";
const port = Number(process.argv[3] || 2000);
const nombre = process.argv[4] ? Number(process.argv[4]) : Infinity;

let tampon = Buffer.alloc(0);
let lus = 0;
const socket = net.connect(port, host);

socket.on("data", (morceau) => {
  tampon = Buffer.concat([tampon, morceau]);
  if (lus === 0 && tampon[0] !== 0) {
    // Not a packet: a full server's text, in Windows-1252, then it hangs up.
    socket.on("end", () => {
      console.error("The server is full: " + new TextDecoder("windows-1252").decode(tampon));
      process.exitCode = 1;
    });
    return;
  }
  while (tampon.length >= 18 && lus < nombre) {
    const tick = tampon.readUInt32LE(1);
    const octets = [...tampon.subarray(5, 18)];
    console.log(tick, ...octets);
    tampon = tampon.subarray(18);
    lus += 1;
  }
  if (lus >= nombre) socket.destroy();
});

socket.on("error", (e) => {
  console.error(`lanquet5 at ${host} port ${port}: ${e.message}`);
  process.exitCode = 1;
});
