// The chart code: only the controllers, elements, scales and plugins the
// pages draw with, registered once. Imported only by components that draw,
// so it lands in the chunks of the pages that chart.
import {
  ArcElement,
  BarController,
  BarElement,
  CategoryScale,
  Chart,
  DoughnutController,
  Legend,
  LinearScale,
  LineController,
  LineElement,
  PointElement,
  Tooltip,
} from 'chart.js';

let registered = false;

export function chartClass(): typeof Chart {
  if (!registered) {
    Chart.register(BarController, LineController, DoughnutController, BarElement, LineElement, PointElement, ArcElement, CategoryScale, LinearScale, Legend, Tooltip);
    registered = true;
  }
  return Chart;
}
