// The bakery's opening hours. getDay() counts from Sunday (0) to Saturday (6).
var OPENING_HOURS = { days: [0, 2, 3, 4, 5, 6], opens: 7, closes: 15 };

// True when the bakery is open at the given moment.
function isOpen(date) {
  var hour = date.getHours() + date.getMinutes() / 60;
  return OPENING_HOURS.days.indexOf(date.getDay()) >= 0 &&
    hour >= OPENING_HOURS.opens && hour < OPENING_HOURS.closes;
}
