// Injected when ZO_MUTE is set: silences every sound of the game page. Audio graphs end in a gain
// node at zero, and media elements are muted before they play and whenever they change.
(function () {
  var BaseContext = window.AudioContext || window.webkitAudioContext;
  if (BaseContext) {
    var createGain = BaseContext.prototype.createGain;
    var MutedContext = class extends BaseContext {
      constructor(options) {
        super(options);
        var silence = createGain.call(this);
        silence.gain.value = 0;
        silence.connect(this.destination);
        Object.defineProperty(this, "destination", {
          configurable: true,
          get: function () {
            return silence;
          },
        });
      }
    };
    window.AudioContext = MutedContext;
    window.webkitAudioContext = MutedContext;
  }

  function silence(element) {
    element.muted = true;
    element.volume = 0;
  }

  var play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    silence(this);
    return play.apply(this, arguments);
  };

  ["loadstart", "play", "playing", "volumechange"].forEach(function (name) {
    document.addEventListener(
      name,
      function (event) {
        if (event.target instanceof HTMLMediaElement) {
          silence(event.target);
        }
      },
      true,
    );
  });
})();
