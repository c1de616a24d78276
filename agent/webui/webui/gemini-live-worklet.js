// The live voice microphone tap: posts a copy of each input block to the page, outputs nothing.
class KeltoLiveCapture extends AudioWorkletProcessor {
  process(inputs) {
    const channel = inputs[0] && inputs[0][0];
    // The block's buffer is reused by the audio thread, so the page gets its own copy.
    if (channel && channel.length) this.port.postMessage(channel.slice(0));
    return true;
  }
}

registerProcessor('kelto-live-capture', KeltoLiveCapture);
