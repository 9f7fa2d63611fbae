// "时间显示时区: Asia/Shanghai (UTC+8)".
import { Typography } from 'antd';
import { zoneHint } from '../lib/time';
import { useZone } from '../lib/zone';

export function ZoneHint() {
  const zone = useZone();
  return (
    <Typography.Text type="secondary" data-testid="zone-hint" style={{ whiteSpace: 'nowrap' }}>
      {zoneHint(zone)}
    </Typography.Text>
  );
}
