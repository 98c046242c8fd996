#pragma once

namespace frontend {

// The fixed audio format the processing library reports.
struct LibraryFormat {
  unsigned sampleRate;
  unsigned chunkFrames;
  unsigned channels;
  unsigned inputs;
  unsigned outputs;
};

// Asks the library.
LibraryFormat ReadLibraryFormat();

// The front-ends move 48000 Hz stereo through one input and one output, in chunks of 64
// frames. Throws std::runtime_error with the text of the first check that fails, in the
// order rate, chunk, channels, inputs, outputs.
void CheckLibraryFormat(const LibraryFormat &format);

} // namespace frontend
