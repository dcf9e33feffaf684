// The bytes of the demo's files and of the tunnel's large answers, the same as pattern.py makes
// them: a 64 KiB block of xorshift32 words; block k of the stream is that block with every 32-bit
// little-endian word XORed with k.
'use strict';
var ulvoPattern = (function () {
  var BLOCK = 65536;
  var base = new Uint32Array(BLOCK / 4);
  var x = 0x2545F491;
  for (var i = 0; i < base.length; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    base[i] = x;
  }
  var littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

  // size bytes of the stream from byte offset on; offset and size multiples of 4 are the fast path.
  function data(offset, size) {
    var out = new Uint8Array(size);
    var words = new Uint32Array(BLOCK / 4);
    var bytes = new Uint8Array(words.buffer);
    var done = 0;
    while (done < size) {
      var pos = offset + done;
      var k = Math.floor(pos / BLOCK) >>> 0;
      var skip = pos % BLOCK;
      for (var j = 0; j < words.length; j++) words[j] = base[j] ^ k;
      if (!littleEndian) throw new Error('big-endian host');
      var n = Math.min(BLOCK - skip, size - done);
      out.set(bytes.subarray(skip, skip + n), done);
      done += n;
    }
    return out;
  }
  return { BLOCK: BLOCK, data: data };
})();
