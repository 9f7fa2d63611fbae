// Full-page spinner while a page's code or the display zone is loading.
import { Spin } from 'antd';

export function PageSpinner() {
  return (
    <div style={{ display: 'flex', height: '100vh', alignItems: 'center', justifyContent: 'center' }}>
      <Spin size="large" />
    </div>
  );
}
