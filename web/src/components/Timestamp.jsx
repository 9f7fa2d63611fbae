// A timestamp in the display zone, with its epoch milliseconds and UTC time as tooltip.
import { Tooltip } from 'antd';
import { formatInZone, instantTooltip } from '../lib/time';
import { useZone } from '../lib/zone';

export function Timestamp({ value, format }) {
  const zone = useZone();
  const text = formatInZone(value, zone, format);
  const tip = instantTooltip(value);
  if (!tip) return <span>{text}</span>;
  return (
    <Tooltip title={<span style={{ whiteSpace: 'pre-line' }}>{tip}</span>}>
      <span>{text}</span>
    </Tooltip>
  );
}
